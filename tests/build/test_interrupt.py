"""A real SIGINT to a running make-installer, at the moments a user presses
Ctrl-C: while 7-Zip packs, while the installer program builds, while the
packer writes the installer. Each time the run ends with exit status 130 and
the one line "make-installer: interrupted", and leaves no installer, no
partial file, no packing folder and none of the programs it started."""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

import checks
import steps
import wine
import build_support as support

WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "interrupt"))
TEMPORARY = os.path.join(WORK, "tmp")


def path(*parts):
    return os.path.join(WORK, *parts)


def descendants(pid):
    """{pid: command name, as bytes} of the run's own processes: those below pid."""
    return steps.descendants(pid)


def running(name):
    return lambda run: name in descendants(run.pid).values()


def packer_writing(output):
    """The packer has written and checked the partial file and is about to
    give it its name: a library preloaded into the run (HOLD_AT_RENAME)
    stops it there, so the interrupt finds the partial file whatever the
    machine's speed."""
    def condition(run):
        for pid, name in descendants(run.pid).items():
            if name == b"installer-pack" and steps.process_state(pid) == b"T":
                return os.path.exists(output + ".partial")
        return False

    return condition


def seven_zip_held(output):
    """7-Zip has started: a 7zz first on the run's PATH stops itself before
    it runs the real one (a pass of stored data lasts less than a look at
    the process table), so the interrupt finds it packing."""
    def condition(run):
        for pid, name in descendants(run.pid).items():
            if name == b"7zz" and steps.process_state(pid) == b"T":
                return True
        return False

    return condition


def wait_for(condition, run, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and run.poll() is None:
        if condition(run):
            return True
        time.sleep(0.0002)
    return False


# Preloaded into the run for the packer's moment: a program about to rename
# a ".partial" file stops itself first.
HOLD_AT_RENAME_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

int rename(const char *from, const char *to)
{
  size_t length = strlen(from);
  if (length > 8 && strcmp(from + length - 8, ".partial") == 0)
    raise(SIGSTOP);
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
"""
with open(path("hold-at-rename.c"), "w") as f:
    f.write(HOLD_AT_RENAME_SOURCE)
HOLD_AT_RENAME = path("hold-at-rename.so")
subprocess.run(["gcc", "-shared", "-fPIC", "-o", HOLD_AT_RENAME, path("hold-at-rename.c"), "-ldl"], check=True)



def holding_at_rename():
    """The environment that preloads the library: a bare name, found on the
    library path, since LD_PRELOAD splits its list at spaces, which the
    clone's path may hold."""
    paths = [os.path.dirname(HOLD_AT_RENAME)] + [p for p in [os.environ.get("LD_LIBRARY_PATH")] if p]
    return {"LD_PRELOAD": os.path.basename(HOLD_AT_RENAME), "LD_LIBRARY_PATH": os.pathsep.join(paths)}


def check_hold_at_rename():
    """The library holds a program that renames a .partial file, or the
    packer's moment could never come."""
    renamer = subprocess.Popen([sys.executable, "-c", "import os; open('held.partial', 'w').close(); "
                                "os.rename('held.partial', 'held')"], cwd=WORK,
                               env=dict(os.environ, **holding_at_rename()))
    deadline = time.monotonic() + 60
    while steps.process_state(renamer.pid) not in (b"T", b"Z", None) and time.monotonic() < deadline:
        time.sleep(0.01)
    state = steps.process_state(renamer.pid)
    renamer.kill()
    renamer.wait()
    if state != b"T":
        raise RuntimeError("the preloaded %s did not stop a program renaming a .partial file (state %r)" %
                           (HOLD_AT_RENAME, state))


check_hold_at_rename()

# The 7zz that holds: it stops itself, and whoever continues it gets the real one.
HOLDING = support.fresh_folder(path("holding-7zz"))
with open(os.path.join(HOLDING, "7zz"), "w") as f:
    f.write("#!/bin/sh\nkill -STOP $$\nexec %s \"$@\"\n" % shlex.quote(shutil.which("7zz")))
os.chmod(os.path.join(HOLDING, "7zz"), 0o755)

patch = support.fresh_folder(path("patch"))
support.compile_pe("int main(void) { return 0; }\n", os.path.join(patch, support.LAUNCHER))
support.write_file(os.path.join(patch, "data", "movie.dat"), os.urandom(8 << 20))

CASES = [
    # name, build root (a fresh one for a build that takes a while), moment, whom the signal reaches
    ("while 7-Zip packs, Ctrl-C in a terminal", support.BUILD_ROOT, seven_zip_held, "group"),
    ("while the installer program builds, SIGINT to make-installer", path("cold-build"),
     lambda out: running(b"cmake"), "process"),
    ("while the packer writes, Ctrl-C in a terminal", support.BUILD_ROOT, packer_writing, "group"),
    ("while the packer writes, SIGINT to make-installer", support.BUILD_ROOT, packer_writing, "process"),
]

for name, build_root, moment, whom in CASES:
    with checks.case(name):
        output = path("setup.exe")
        for attempt in range(3):
            support.fresh_folder(TEMPORARY)
            if os.path.exists(output):
                os.remove(output)
            # A process group of its own, as a terminal gives a command it starts.
            env = dict(os.environ, TMPDIR=TEMPORARY)
            if moment is seven_zip_held:
                env["PATH"] = HOLDING + os.pathsep + env["PATH"]
            if moment is packer_writing:
                env.update(holding_at_rename())
            run = subprocess.Popen([support.MAKE_INSTALLER, "--build-root", build_root, patch, output],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                   process_group=0)
            caught = wait_for(moment(output), run, 300)
            started = descendants(run.pid)
            if caught:
                if whom == "group":
                    os.killpg(run.pid, signal.SIGINT)
                else:
                    os.kill(run.pid, signal.SIGINT)
            out, err = run.communicate(timeout=120)
            # The packer may have finished between the look and the signal: try again.
            if not (caught and os.path.exists(output) and run.returncode == 130):
                break
            print("the installer was complete before the signal arrived; again")
        checks.ok(caught, "the moment never came; the run ended with %s: %s", run.returncode, err[-500:])
        checks.equal(run.returncode, 130, "exit status")
        checks.equal(err.splitlines()[-1:], ["make-installer: interrupted"], "last line")
        checks.ok("Traceback" not in err, "a traceback: %s", err)
        checks.equal(out, "", "standard output")
        checks.ok(not os.path.exists(output), "an installer was left: %s", output)
        checks.ok(not os.path.exists(output + ".partial"), "a partial installer was left: %s.partial", output)
        checks.equal(os.listdir(TEMPORARY), [], "packing folders left in TMPDIR")
        deadline = time.monotonic() + 30
        alive = started
        while alive and time.monotonic() < deadline:
            alive = steps.still_running(started)
            time.sleep(0.05)
        checks.equal(sorted(alive.values()), [], "programs still running after the interrupt")
        if build_root != support.BUILD_ROOT:
            stubs = [folder for folder, _, names in os.walk(build_root) if "installer-stub.exe" in names]
            checks.equal(stubs, [], "the interrupted build went on to make the installer program")

checks.finish()
