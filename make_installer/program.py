"""The installer program: the stub built with the media, and the packer that
checks the payload with the installer's decoder and writes the installer."""
import fcntl
import hashlib
import os
import re
import shlex
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

from make_installer import REPO
from make_installer.console import PROGRAM, note, refuse, say, shown, step_progress
from make_installer.run import finish, start

# The file the packer writes before renaming it to the installer, once the
# packer has been started.
g_partial = None


def run_logged(command, log):
    log.write("$ " + shlex.join(command) + "\n")
    log.flush()
    # The set-up may ask for a sudo password on the terminal, which only the
    # terminal's own process group may read.
    own_group = command[0] != os.path.join(REPO, "scripts", "bootstrap")
    process = start(command, own_group, stdin=subprocess.DEVNULL if own_group else None,
                    stdout=log, stderr=subprocess.STDOUT)
    return finish(process) == 0


def configured(folder):
    """True when the build folder was configured, to the end, from this
    source tree: its build then re-runs CMake by itself when any of the
    project's CMake files changed, and the options a folder gets never change
    (the folder is named for them)."""
    try:
        with open(os.path.join(folder, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            home = next((line.rstrip("\n").split("=", 1)[1] for line in f
                         if line.startswith("CMAKE_HOME_DIRECTORY:")), None)
    except OSError:
        return False
    return home is not None and os.path.isfile(os.path.join(folder, "Makefile")) and \
        os.path.realpath(home) == os.path.realpath(REPO)


def start_stub_build(build_root, media):
    """Starts building only what an installer needs: the packer for this
    machine and the installer program for Windows, the latter configured with
    the media. The test programs of the project are left out of a patch
    author's build. The set-up runs first, here, where it may ask for a
    password on the terminal; the build then runs on a thread of its own
    beside 7-Zip's passes, which it needs nothing of, the two programs side
    by side. Gives what finish_stub_build waits for."""
    key_text = "\n".join(f"{name}={os.path.abspath(path) if path else ''}" for name, path in media)
    build = os.path.join(build_root, hashlib.sha256(key_text.encode()).hexdigest()[:16])
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, "media.txt"), "w", encoding="utf-8") as f:
        f.write(key_text + "\n")
    host, windows = os.path.join(build, "host"), os.path.join(build, "win32")
    options = [f"-D{name}={os.path.abspath(path)}" for name, path in media if path]
    jobs = f"-j{os.cpu_count() or 1}"
    chains = [
        [["cmake", "-S", REPO, "-B", host, "-DCMAKE_BUILD_TYPE=Release"]] * (not configured(host)) +
        [["cmake", "--build", host, "--target", "installer-pack", jobs]],
        [["cmake", "-S", REPO, "-B", windows, "-DCMAKE_BUILD_TYPE=Release",
          f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(REPO, 'cmake', 'i686-w64-mingw32.cmake')}", *options]] *
        (not configured(windows)) +
        [["cmake", "--build", windows, "--target", "installer-stub", jobs]],
    ]
    log_path = os.path.join(build, "make-installer.log")
    with open(log_path, "w") as log:
        set_up = run_logged([os.path.join(REPO, "scripts", "bootstrap")], log)
    outcome = {"built": set_up}
    thread = threading.Thread(target=run_build_steps, args=(build, chains if set_up else [], log_path, outcome),
                              daemon=True)
    thread.start()
    return {"thread": thread, "outcome": outcome, "build": build, "log": log_path,
            "stub": os.path.join(windows, "app", "installer-stub.exe"),
            "packer": os.path.join(host, "tools", "installer-pack")}


def run_chain(steps, log_path):
    """One program's steps in order, into a log of its own; True when all
    of them succeeded."""
    with open(log_path, "w") as log:
        return all(run_logged(step, log) for step in steps)


def run_build_steps(build, chains, log_path, outcome):
    """The build's thread: one build at a time in a build folder, its two
    programs side by side, their logs added to the build's log when both
    are done (a failed one last, so that its lines end the log). Whatever
    ends it early is kept for the main thread to report; a build stopped
    with the rest ends quietly."""
    try:
        with open(os.path.join(build, ".make-installer.lock"), "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                note(f"waiting for another make-installer that builds in {shown(build)}")
                fcntl.flock(lock, fcntl.LOCK_EX)
            chain_logs = [f"{log_path}.{k}" for k in range(len(chains))]
            with ThreadPoolExecutor(max_workers=len(chains) or 1) as pool:
                results = list(pool.map(run_chain, chains, chain_logs))
            with open(log_path, "a") as log:
                for _, chain_log in sorted(zip(results, chain_logs), key=lambda pair: not pair[0]):
                    with open(chain_log) as f:
                        log.write(f.read())
                    os.remove(chain_log)
            outcome["built"] = outcome["built"] and all(results)
    except BaseException as e:
        outcome["error"] = e


def finish_stub_build(started):
    """Waits for the build; gives the paths of the installer program and the
    packer, or ends the run with the build's last lines."""
    started["thread"].join()
    outcome, log_path = started["outcome"], started["log"]
    if isinstance(outcome.get("error"), OSError):
        raise outcome["error"]
    if not outcome["built"] or "error" in outcome:
        with open(log_path, errors="replace") as log:
            tail = [line.rstrip() for line in log if line.strip()][-15:]
        say("\n".join(tail))
        refuse(started["build"], f"the installer program did not build (see the lines above and {log_path})")
    for path in (started["stub"], started["packer"]):
        if not os.path.isfile(path):
            refuse(path, "the build made no such file")
    return started["stub"], started["packer"]


def pack_installer(packer, stub, archive, output, root):
    """Runs the packer, which checks the payload with the installer's decoder
    and writes the installer; gives the lines it prints to publish."""
    global g_partial
    g_partial = output + ".partial"
    process = start([packer, stub, archive, output, "--progress"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    messages = []
    for line in process.stderr:
        text = line.decode("utf-8", "surrogateescape").rstrip("\n")
        m = re.fullmatch(r"(\d+)%", text)
        if m:
            step_progress(int(m.group(1)))
        else:
            messages.append(text)
    published = process.stdout.read().decode("utf-8", "surrogateescape").splitlines()
    process.stderr.close()
    process.stdout.close()
    if finish(process) != 0:
        message = (messages or ["installer-pack: failed"])[0].replace("installer-pack:", f"{PROGRAM}:", 1)
        say(shown(message.replace(archive, f"the payload of {root}")))
        sys.exit(1)
    g_partial = None
    return published
