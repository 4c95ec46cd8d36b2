"""The same inputs give a byte-identical installer: two patch folders with
the same files, times and modes, created in opposite orders on a file system
that lists a folder in creation order, built by make-installer in two fresh
build folders, the second with the clock set years ahead (faketime). And
whatever the machine's number of processors: a folder holding enough x86 code
for 7-Zip's match finder to tell one thread from two, built on one processor
and with 7-Zip given four threads, gives the same bytes."""
import glob
import hashlib
import os
import shutil
import subprocess

import checks
import wine
import build_support as support

WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "reproducible"))
# tmpfs lists a folder's entries by creation time, newest first, where ext4
# lists them by name hash: the place to see the order of creation matter.
LISTING_ROOT = "/dev/shm" if os.path.isdir("/dev/shm") else WORK
FOLDERS = support.fresh_folder(os.path.join(LISTING_ROOT, "make-installer-test-%d" % os.getpid()))

LAUNCHER_SOURCE = r"""
#include <windows.h>
int WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d)
{ (void)a; (void)b; (void)c; (void)d; MessageBoxA(0, "launcher", "patch", 0); return 0; }
"""
support.compile_pe(LAUNCHER_SOURCE, os.path.join(WORK, "launcher.exe"))
support.compile_pe("__declspec(dllexport) int Twice(int x) { return 2 * x; }\n", os.path.join(WORK, "engine.dll"),
                   shared=True)
with open(os.path.join(WORK, "launcher.exe"), "rb") as f:
    LAUNCHER = f.read()
with open(os.path.join(WORK, "engine.dll"), "rb") as f:
    ENGINE = f.read()

# name: (bytes, mode); every entry gets its own time.
FILES = {
    support.LAUNCHER: (LAUNCHER, 0o755),
    "engine.dll": (ENGINE, 0o644),
    "a.txt": (b"first\n", 0o644),
    "b.txt": (b"second\n", 0o644),
    "c.txt": (b"third\n", 0o444),
    "data/文本/第一章.txt": ("第一章\n".encode("utf-8") * 50, 0o644),
    "data/文本/第二章.txt": ("第二章\n".encode("utf-8") * 50, 0o644),
    "data/z.bin": (bytes(range(256)) * 16, 0o644),
    "data/y.bin": (bytes(reversed(range(256))) * 16, 0o644),
    "data/empty.dat": (b"", 0o644),
    "plugins/x.dll": (ENGINE, 0o644),
}
FOLDER_TIME_NS = 1380000000_1234567_00


def time_of(name):
    return 1387800000_000000000 + int(hashlib.sha256(name.encode()).hexdigest()[:8], 16) * 100


def lay_out(root, order):
    os.makedirs(root)
    for name in order:
        data, mode = FILES[name]
        support.write_file(os.path.join(root, *name.split("/")), data, time_of(name), mode)
    os.makedirs(os.path.join(root, "save", "empty"))
    for folder, _, _ in sorted(os.walk(root), reverse=True):
        os.chmod(folder, 0o755)
        os.utime(folder, ns=(FOLDER_TIME_NS, FOLDER_TIME_NS))


forward = os.path.join(FOLDERS, "forward")
backward = os.path.join(FOLDERS, "backward")
lay_out(forward, sorted(FILES))
lay_out(backward, sorted(FILES, reverse=True))

with checks.case("the two folders list in different orders"):
    first, second = os.listdir(forward), os.listdir(backward)
    checks.ok(first != second, "both folders list as %r on %s", first, LISTING_ROOT)

# Every program of the second build reads a clock set to another year and hour.
LATER = ("faketime", "-f", "@2031-05-07 03:21:00")
with checks.case("a clock years ahead"):
    checks.ok(subprocess.run([*LATER, "date", "+%Y"], capture_output=True, text=True).stdout.strip() == "2031",
              "faketime does not set the year to 2031")

outputs = []
for name, folder, wrapper in (("first build", forward, ()), ("second build, clock ahead", backward, LATER)):
    with checks.case(name):
        build_root = os.path.join(WORK, "build-%d" % len(outputs))
        if os.path.exists(build_root):
            shutil.rmtree(build_root)
        output = os.path.join(WORK, "setup-%d.exe" % len(outputs))
        result = support.make_installer(folder, output, build_root=build_root, wrapper=wrapper)
        checks.equal(result.returncode, 0, "exit status")
        if result.returncode != 0:
            print(result.stderr)
        printed = support.published_lines(result.stdout)
        if os.path.exists(output):
            facts = support.file_facts(output)
            for key in ("size", "md5", "sha256"):
                checks.equal(printed.get(key), facts[key], "printed " + key)
        outputs.append(output)

with checks.case("byte-identical"):
    if all(os.path.exists(o) for o in outputs):
        digests = [support.file_facts(o)["sha256"] for o in outputs]
        checks.equal(digests[1], digests[0], "SHA-256 of the second installer")
        if digests[0] != digests[1]:
            compare = subprocess.run(["cmp", "-l", *outputs], capture_output=True, text=True)
            print("first differing bytes (offset, octal values):")
            print("\n".join(compare.stdout.splitlines()[:10]))
    else:
        checks.ok(False, "an installer is missing: %s", outputs)


# 24 MB of Wine's DLLs is the least that 7-Zip -mx=9 packs differently with
# one thread and with two; one file, so the code is the same on any machine
# with the same Wine.
CODE_BYTES = 24_000_000
# Runs 7-Zip with four threads, whatever make-installer asked for.
FOUR_THREADS = """#!/bin/sh
for a; do shift; case "$a" in -mmt=*) set -- "$@" -mmt=4 ;; *) set -- "$@" "$a" ;; esac; done
exec %s "$@"
"""


def code_folder(root):
    os.makedirs(os.path.join(root, "data"))
    with open(os.path.join(root, "data", "code.bin"), "wb") as out:
        left = CODE_BYTES
        for path in sorted(glob.glob("/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll")):
            with open(path, "rb") as f:
                left -= out.write(f.read(left))
            if not left:
                break
    support.write_file(os.path.join(root, support.LAUNCHER), LAUNCHER, time_of(support.LAUNCHER), 0o755)
    return left == 0


code = os.path.join(FOLDERS, "code")
with checks.case("the code folder"):
    checks.ok(code_folder(code), "Wine's DLLs hold less than %d bytes", CODE_BYTES)
wrapper_folder = os.path.join(WORK, "four-threads")
os.makedirs(wrapper_folder, exist_ok=True)
with open(os.path.join(wrapper_folder, "7zz"), "w") as f:
    f.write(FOUR_THREADS % shutil.which("7zz"))
os.chmod(os.path.join(wrapper_folder, "7zz"), 0o755)
one_processor = str(min(os.sched_getaffinity(0)))
threaded = []
for name, wrapper, env in (("one processor", ("taskset", "-c", one_processor), None),
                           ("four threads", (), dict(os.environ, PATH=wrapper_folder + os.pathsep + os.environ["PATH"]))):
    with checks.case(name):
        output = os.path.join(WORK, "threads-%d.exe" % len(threaded))
        result = support.make_installer(code, output, wrapper=wrapper, env=env)
        checks.equal(result.returncode, 0, "exit status")
        if result.returncode != 0:
            print(result.stderr)
        threaded.append(output)

with checks.case("byte-identical on one processor and with four threads"):
    if all(os.path.exists(o) for o in threaded):
        digests = [support.file_facts(o)["sha256"] for o in threaded]
        checks.equal(digests[1], digests[0], "SHA-256 of the installer built with four threads")
    else:
        checks.ok(False, "an installer is missing: %s", threaded)

subprocess.run(["chmod", "-R", "u+w", FOLDERS], check=False)
shutil.rmtree(FOLDERS, ignore_errors=True)
checks.finish()
