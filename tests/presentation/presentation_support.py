"""The installer under test for the presentation tests, made from the build's
stub, and the driver that starts and ends its dialogs."""
import ctypes
import fnmatch
import glob
import os
import select
import shutil
import struct
import subprocess
import time

import steps
import wine

HERE = os.path.join(wine.WIN32, "tests", "presentation")
STUB = os.path.join(wine.WIN32, "app", "installer-stub.exe")
DRIVER = os.path.join(HERE, "presentation_driver.exe")
RESOURCE_PATCH = os.path.join(HERE, "resource_patch.exe")
# The build's copies of the picture and the music it embeds.
PICTURE = os.path.join(wine.WIN32, "app", "media", "picture.bin")
MUSIC = os.path.join(wine.WIN32, "app", "media", "music.bin")


def embedded_audio_library():
    """The library file the build embeds: INSTALLER_AUDIO_LIBRARY, else our own."""
    try:
        with open(os.path.join(wine.WIN32, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("INSTALLER_AUDIO_LIBRARY:") and line.strip().split("=", 1)[1]:
                    return line.strip().split("=", 1)[1]
    except OSError:
        pass
    return os.path.join(wine.WIN32, "audio", "installer_audio.dll")


AUDIO_LIBRARY = embedded_audio_library()

IDR_MUSIC = 103
IDR_AUDIO_LIBRARY = 104
IDR_BACKGROUND = 105

POLL_SECONDS = 0.05
# The limit of a wait on a condition, set for two loaded cores: a passing
# run waits far less, and the limit only decides how long a failing one takes.
WAIT_SECONDS = 60


def temp_folder():
    return os.path.join(wine.user_profile(), "Temp")


def audio_library_files():
    """The temporary audio libraries in %TEMP%, by name."""
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(temp_folder(), "7zs*.tmp")))


class TempFolderWatch:
    """Audio library files made and deleted in %TEMP% from now on, seen
    through inotify, so a file that lives only for a moment shows too."""
    IN_CREATE, IN_DELETE = 0x100, 0x200

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, temp_folder().encode(),
                                                 self.IN_CREATE | self.IN_DELETE) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + temp_folder())
        self.created, self.deleted = [], []

    def poll(self):
        """Takes in what happened so far; returns (created, deleted)."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.created, self.deleted
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode(errors="replace")
                at += 16 + length
                if fnmatch.fnmatchcase(name, "7zs*.tmp"):
                    (self.created if mask & self.IN_CREATE else self.deleted).append(name)

    def close(self):
        os.close(self.fd)


def work_folder(name):
    """A fresh folder for one test script's files, beside the run's prefix."""
    path = os.path.join(os.path.dirname(wine.prefix()), name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def make_installer(folder, name="installer.exe", resources=None):
    """Copy of the stub with the given BIN resources replaced, packed with a
    one-file archive."""
    patched = os.path.join(folder, "stub-" + name)
    shutil.copyfile(STUB, patched)
    for resource_id, data in (resources or {}).items():
        result = wine.run(RESOURCE_PATCH, [wine.windows_path(patched), str(resource_id), wine.windows_path(data)])
        if result.returncode != 0:
            raise RuntimeError("resource_patch %s %d: %s" % (patched, resource_id, result.stderr.decode(errors="replace")))
    payload = os.path.join(folder, "payload")
    os.makedirs(payload, exist_ok=True)
    with open(os.path.join(payload, "readme.txt"), "w") as f:
        f.write("patch file\n")
    archive = os.path.join(folder, name + ".7z")
    if os.path.exists(archive):
        os.remove(archive)
    steps.checked(wine.seven_zip("a", "-bso0", archive, "readme.txt", cwd=payload), "7zz a " + archive)
    output = os.path.join(folder, name)
    packed = wine.pack(patched, archive, output)
    if packed.returncode != 0:
        raise RuntimeError("pack: " + packed.stderr)
    return output


def wait_for(condition, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(POLL_SECONDS)


class Driver:
    """presentation_driver.exe under Wine, one command line per request."""

    def __init__(self, extra_env=None, stderr=subprocess.DEVNULL):
        self.process = subprocess.Popen(["wine", DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=stderr, env=wine.environment(extra_env))
        self.pending = b""

    def command(self, line):
        """Sends one command and returns its answer; "timeout" when none
        comes (processes the driver started keep its output open even after
        it has gone, so end of file cannot be relied on)."""
        try:
            self.process.stdin.write((line + "\n").encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            return "driver gone"
        deadline = time.monotonic() + 2 * WAIT_SECONDS
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready = select.select([self.process.stdout], [], [], max(0, left))[0] if left > 0 else []
            if not ready:
                return "timeout"
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return "driver gone"
            self.pending += chunk
        answer, self.pending = self.pending.split(b"\n", 1)
        return answer.decode(errors="replace").strip()

    def start(self, exe):
        """Starts exe; returns (number, window handle text) or None."""
        answer = self.command("start " + wine.windows_path(exe)).split()
        if len(answer) != 4 or answer[0] != "started":
            print("start %s: %s" % (exe, " ".join(answer)))
            return None
        return int(answer[1]), answer[3]

    def picture(self, number):
        """IDC_PICTURE's client area on the screen: left, top, right, bottom."""
        answer = self.command("picture %d" % number).split()
        return tuple(int(v) for v in answer[1:]) if answer[:1] == ["picture"] else None

    def repaint(self, number):
        return self.command("repaint %d" % number)

    def grow(self, number):
        return self.command("grow %d" % number)

    def end(self, number, how):
        """how: 'exit' (the Exit button) or 'close' (the close box). Returns the exit code or the answer."""
        answer = self.command("%s %d" % (how, number)).split()
        return int(answer[1]) if answer[:1] == ["exited"] else " ".join(answer)

    def quit(self):
        try:
            self.process.stdin.write(b"quit\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
