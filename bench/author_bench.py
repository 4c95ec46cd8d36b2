#!/usr/bin/env python3
"""The author's side: scripts/make-installer beside 7-Zip packing the same
folder, the memory each takes, and the installer's bytes across thread
counts. Prints tables; fails on nothing but a broken run.

    bench/author_bench.py [BUILD_DIR] [--patches mixed:300,small:100,random:1000,random:3072]
                          [--rounds 3] [--no-thread-check]

For each patch (shape:MB of file data, shapes of bench_payloads.py), in
alternating rounds:
- make-installer: the whole build, from the folder to the installer, its
  packing step alone (from its "packing" line to its "payload" line) and its
  check step (from "checking" to "every item unpacks");
- `7zz a -mx=9 -mmt=on` of the same folder, or `7zz a -mx=0` (storing only)
  for the random shape, which nothing compresses;
- for the random shape, `openssl md5` of the installer alone: the digest
  the build must take after 7-Zip has finished, as the archive's first
  bytes are written last.
Ratios are taken per round and shown as min / median / max, with the CPU
time of each contender and its peak memory: the most any one process of it
held (its resident set, as wait4 reports it for the whole tree), each
contender started by a small interpreter of its own so that none inherits
this script's count. Run it under taskset to give every contender the same
processors. Once per patch, the payload as make-installer packed
it before it used every core and stored what does not compress (one thread,
one LZMA2 piece per block, every file that is not an executable in LZMA2),
for the size the changes cost; and make-installer on one, two and four
processors (taskset) and with 7-Zip given 16 threads, whose installers must
be byte-identical.

Patch folders are made once and kept in BUILD_DIR/bench/author.
"""
import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MAKE_INSTALLER = os.path.join(SOURCE, "scripts", "make-installer")
parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
parser.add_argument("--patches", default="mixed:300,small:100,random:1000,random:3072",
                    help="shape:MB pairs, comma-separated")
parser.add_argument("--rounds", type=int, default=3)
parser.add_argument("--no-thread-check", action="store_true",
                    help="leave out the builds on 1, 2 and 4 processors and with 16 threads")
args = parser.parse_args()
BUILD = os.path.abspath(args.build)
sys.path.insert(0, HERE)
sys.path.insert(0, SOURCE)
import bench_payloads  # noqa: E402
from make_installer import payload  # noqa: E402
from make_installer.names import scan_patch_folder  # noqa: E402

WORK = os.path.join(BUILD, "bench", "author")
BUILD_ROOT = os.path.join(WORK, "installers")
MB = 1 << 20
# Bump when a shape changes, so its folder is made again.
LAYOUT_VERSION = 1
# 7zz with its thread count set to 16, whatever make-installer asked for.
SIXTEEN_THREADS = """#!/bin/sh
for a; do shift; case "$a" in -mmt=*) set -- "$@" -mmt=16 ;; *) set -- "$@" "$a" ;; esac; done
exec %s "$@"
"""


def patch_folder(shape, size):
    folder = os.path.join(WORK, "%s-%dMB" % (shape, size))
    patch, stamp = os.path.join(folder, "patch"), os.path.join(folder, "stamp")
    key = "%d %d %s %d\n" % (LAYOUT_VERSION, bench_payloads.LAYOUT_VERSION, shape, size)
    if not (os.path.exists(stamp) and open(stamp).read() == key):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(patch)
        bench_payloads.SHAPES[shape](patch, size)
        with open(stamp, "w") as f:
            f.write(key)
    return folder, patch


# Runs argv[1:] with its standard output thrown away; prints the most memory
# one process of its tree held, in KiB, on its own standard output.
STARTER = """import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
print(usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run(command, cwd=None, env=None, marks=()):
    """Runs a command to its end; gives (wall seconds, CPU seconds, stderr,
    {mark: seconds from the start to the first stderr line starting so},
    peak memory in MiB)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    process = subprocess.Popen([sys.executable, "-c", STARTER, *command], cwd=cwd, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines, seen = [], {}
    for line in process.stderr:
        lines.append(line)
        for mark in marks:
            if mark not in seen and line.startswith(mark):
                seen[mark] = time.monotonic() - start
    peak = process.stdout.read()
    process.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    stderr = "".join(lines)
    if process.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(command), stderr[-2000:]))
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return wall, cpu, stderr, seen, int(peak) / 1024


PACKING = "make-installer: packing "
PACKED = "make-installer: payload: "
CHECKING = "make-installer: checking the payload"
CHECKED = "make-installer: every item unpacks"


def make_installer(patch, output, wrapper=(), env=None):
    """Gives (wall s, CPU s, packed bytes, peak MiB, packing step s, check
    step s)."""
    wall, cpu, stderr, seen, peak = run([*wrapper, MAKE_INSTALLER, "--build-root", BUILD_ROOT, patch, output],
                                        env=env, marks=(PACKING, PACKED, CHECKING, CHECKED))
    packed = int(re.search(r"payload: .*, (\d+) bytes packed", stderr).group(1))
    return wall, cpu, packed, peak, seen[PACKED] - seen[PACKING], seen[CHECKED] - seen[CHECKING]


def md5_alone(installer):
    """The installer's MD5 alone, as OpenSSL takes it: what the build must
    spend after 7-Zip has finished the archive, whose first bytes it writes
    last. Gives (wall s, CPU s, 0, peak MiB)."""
    wall, cpu, _, _, peak = run(["openssl", "md5", installer])
    return wall, cpu, 0, peak


def seven_zip(patch, archive, *switches):
    """Gives (wall s, CPU s, packed bytes, peak MiB)."""
    if os.path.exists(archive):
        os.remove(archive)
    wall, cpu, _, _, peak = run(["7zz", "a", "-t7z", *switches, "-bso0", "-bsp0", archive, "."], cwd=patch)
    return wall, cpu, os.path.getsize(archive), peak


def packed_before(patch, folder):
    """The payload as make-installer packed it with one thread and without
    stored blocks; gives (seconds, bytes)."""
    archive = os.path.join(folder, "before.7z")
    if os.path.exists(archive):
        os.remove(archive)
    files, directories = scan_patch_folder(patch)
    executables = [name for name, size in files if size and payload.is_pe_executable(os.path.join(patch, name))]
    others = [name for name, _ in files if name not in set(executables)]
    common = [*payload.SEVEN_ZIP_COMMON, "-mmt=1", "-bso0", "-bsp0"]
    passes = [(executables, [s.split(":c=")[0] for s in payload.SEVEN_ZIP_EXECUTABLES]),
              (others, [s.split(":c=")[0] for s in payload.SEVEN_ZIP_OTHERS])]
    seconds = 0.0
    for number, (names, switches) in enumerate(passes):
        if names:
            listing = os.path.join(folder, "before-%d.list" % number)
            payload.write_list(listing, names)
            seconds += run(["7zz", "a", *common, *switches, archive, "@" + listing], cwd=patch)[0]
    if directories:
        listing, exclude = os.path.join(folder, "before-folders.list"), os.path.join(folder, "before-files.list")
        payload.write_list(listing, directories)
        payload.write_list(exclude, [name for name, _ in files])
        seconds += run(["7zz", "a", *common, *passes[1][1], archive, "@" + listing, "-x@" + exclude], cwd=patch)[0]
    return seconds, os.path.getsize(archive)


def spread(values, form="%.2f"):
    return (form + " (" + form + "-" + form + ")") % (statistics.median(values), min(values), max(values))


def identical_bytes(patch, folder):
    """make-installer on 1, 2 and 4 processors and with 16 threads; gives
    [(setting, seconds, SHA-256)]."""
    processors = sorted(os.sched_getaffinity(0))
    wrapper_folder = os.path.join(WORK, "sixteen-threads")
    os.makedirs(wrapper_folder, exist_ok=True)
    with open(os.path.join(wrapper_folder, "7zz"), "w") as f:
        f.write(SIXTEEN_THREADS % shutil.which("7zz"))
    os.chmod(os.path.join(wrapper_folder, "7zz"), 0o755)
    settings = [("%d processor%s" % (n, "s" if n > 1 else ""),
                 ("taskset", "-c", ",".join(map(str, processors[:n]))), None)
                for n in (1, 2, 4) if n <= len(processors)]
    settings.append(("16 threads", (), dict(os.environ, PATH=wrapper_folder + os.pathsep + os.environ["PATH"])))
    out = []
    for name, wrapper, env in settings:
        installer = os.path.join(folder, "threads.exe")
        wall = make_installer(patch, installer, wrapper, env)[0]
        out.append((name, wall, payload.file_digest(installer).hex()))
        os.remove(installer)
    return out


def measure(shape, size):
    folder, patch = patch_folder(shape, size)
    installer = os.path.join(folder, "made.exe")
    archive = os.path.join(folder, "7zz.7z")
    contenders = {"make-installer": lambda: make_installer(patch, installer)}
    if shape == "random":
        contenders["7zz -mx=0"] = lambda: seven_zip(patch, archive, "-mx=0")
        contenders["openssl md5 of the installer"] = lambda: md5_alone(installer)
    else:
        contenders["7zz -mx=9 -mmt=on"] = lambda: seven_zip(patch, archive, "-mx=9", "-mmt=on")
    make_installer(patch, installer)  # builds the program once, outside the rounds
    runs = {name: [] for name in contenders}
    order = list(contenders)
    for round_number in range(args.rounds):
        for name in order[round_number % len(order):] + order[:round_number % len(order)]:
            runs[name].append(contenders[name]())
        print("  %s %d MB: round %d of %d" % (shape, size, round_number + 1, args.rounds), file=sys.stderr)
    files = sum(len(names) for _, _, names in os.walk(patch))
    data = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(patch) for n in names)
    before = packed_before(patch, folder) if shape != "random" else None
    identical = [] if args.no_thread_check else identical_bytes(patch, folder)
    return {"shape": shape, "size": size, "files": files, "data": data, "runs": runs, "before": before,
            "identical": identical, "installer": os.path.getsize(installer)}


def print_tables(rows):
    print("| patch | files | contender | wall s | CPU s | peak MiB | make-installer / contender | packed bytes |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        runs = row["runs"]
        mine = runs["make-installer"]
        label = "%s %d MB" % (row["shape"], row["size"])
        print("| %s | %d | make-installer | %s | %s | %s | | %d |" % (
            label, row["files"], spread([r[0] for r in mine]), spread([r[1] for r in mine], "%.1f"),
            spread([r[3] for r in mine], "%.0f"), mine[0][2]))
        print("| %s | | of which packing | %s | | | | |" % (label, spread([r[4] for r in mine])))
        print("| %s | | of which the check | %s | | | | |" % (label, spread([r[5] for r in mine])))
        for name, values in runs.items():
            if name == "make-installer":
                continue
            ratio = [a[0] / b[0] for a, b in zip(mine, values)]
            print("| %s | | `%s` | %s | %s | %s | %s | %s |" % (
                label, name, spread([v[0] for v in values]), spread([v[1] for v in values], "%.1f"),
                spread([v[3] for v in values], "%.0f"), spread(ratio), values[0][2] or ""))
            if name == "7zz -mx=0":
                ratio = [a[4] / b[0] for a, b in zip(mine, values)]
                print("| %s | | packing step / `%s` | | | | %s | |" % (label, name, spread(ratio)))
    print()
    print("| patch | packed before (1 thread, no stored blocks) | packed now | change | before: packing s |")
    print("|---|---|---|---|---|")
    for row in rows:
        if row["before"]:
            seconds, before = row["before"]
            now = row["runs"]["make-installer"][0][2]
            print("| %s %d MB | %d | %d | %+.2f %% | %.1f |" % (row["shape"], row["size"], before, now,
                                                             100.0 * (now - before) / before, seconds))
    print()
    print("| patch | setting | make-installer s | SHA-256 of the installer | same bytes |")
    print("|---|---|---|---|---|")
    for row in rows:
        if not row["identical"]:
            continue
        first = row["identical"][0][2]
        for name, wall, digest in row["identical"]:
            print("| %s %d MB | %s | %.1f | %s… | %s |" % (row["shape"], row["size"], name, wall, digest[:16],
                                                       "yes" if digest == first else "**no**"))
    sys.stdout.flush()


def main():
    patches = [(p.split(":")[0], int(p.split(":")[1])) for p in args.patches.split(",")]
    os.makedirs(WORK, exist_ok=True)
    rows = []
    for shape, size in patches:
        rows.append(measure(shape, size))
        # Each patch's figures as soon as they are in, then all of them.
        print_tables(rows[-1:])
        print()
    if len(rows) > 1:
        print_tables(rows)
    return 0 if all(d == row["identical"][0][2] for row in rows for _, _, d in row["identical"]) else 1


sys.exit(main())
