"""The installer program: the stub built with the media, and the packer that
checks the payload with the installer's decoder and writes the installer."""
import fcntl
import hashlib
import os
import re
import shlex
import subprocess
import sys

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


def build_stub(build_root, media):
    """Builds only what an installer needs: the packer for this machine and
    the installer program for Windows, the latter configured with the media.
    The test programs of the project are left out of a patch author's build."""
    key_text = "\n".join(f"{name}={os.path.abspath(path) if path else ''}" for name, path in media)
    build = os.path.join(build_root, hashlib.sha256(key_text.encode()).hexdigest()[:16])
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, "media.txt"), "w", encoding="utf-8") as f:
        f.write(key_text + "\n")
    host, windows = os.path.join(build, "host"), os.path.join(build, "win32")
    options = [f"-D{name}={os.path.abspath(path)}" for name, path in media if path]
    jobs = f"-j{os.cpu_count() or 1}"
    steps = [
        [os.path.join(REPO, "scripts", "bootstrap")],
        ["cmake", "-S", REPO, "-B", host, "-DCMAKE_BUILD_TYPE=Release"],
        ["cmake", "--build", host, "--target", "installer-pack", jobs],
        ["cmake", "-S", REPO, "-B", windows, "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(REPO, 'cmake', 'i686-w64-mingw32.cmake')}", *options],
        ["cmake", "--build", windows, "--target", "installer-stub", jobs],
    ]
    log_path = os.path.join(build, "make-installer.log")
    with open(os.path.join(build, ".make-installer.lock"), "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            note(f"waiting for another make-installer that builds in {shown(build)}")
            fcntl.flock(lock, fcntl.LOCK_EX)
        with open(log_path, "w") as log:
            built = all(run_logged(step, log) for step in steps)
    if not built:
        with open(log_path, errors="replace") as log:
            tail = [line.rstrip() for line in log if line.strip()][-15:]
        say("\n".join(tail))
        refuse(build, f"the installer program did not build (see the lines above and {log_path})")
    stub = os.path.join(windows, "app", "installer-stub.exe")
    packer = os.path.join(host, "tools", "installer-pack")
    for path in (stub, packer):
        if not os.path.isfile(path):
            refuse(path, "the build made no such file")
    return stub, packer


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
