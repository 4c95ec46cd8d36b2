"""The dialog scenarios' tools: the Win32 test driver as a running process
that answers commands, fixtures (payload trees, packed installers, target
folders on the prefix's C: drive) and the checks every message box gets."""
import atexit
import fcntl
import hashlib
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import threading
import time

import checks
import steps
import wine

DRIVER = os.path.join(wine.WIN32, "tests", "dialog", "dialog_driver.exe")
STUB = os.path.join(wine.WIN32, "app", "installer-stub.exe")
CACHE = os.environ.get("INSTALLER_CACHE", os.path.expanduser("~/.cache/patch-installer"))
# A Wine virtual desktop: message boxes react at once there.
DESKTOP = "dialogtest"

CAPTION = "《苇岚钟》全线汉化补丁(V1.2013.12.23)安装程序"
BOX_CAPTION = "苇岚钟 汉化补丁安装程序"
INSTALL_TEXT = "安装(&S)"
INSTALLING_TEXT = "安装中..."
DONE_TEXT = "安装完成"
MARKER = "nukarome.ico"
LAUNCHER = "PernoctaliumCHS.exe"
SHORTCUT = "《苇岚钟》简体中文版.lnk"
SUCCESS_WITH_SHORTCUT = "汉化补丁安装成功！\r\n桌面上已创建了进入汉化版游戏的快捷方式"
SUCCESS_WITHOUT_SHORTCUT = "汉化补丁安装成功！\r\n汉化版的启动程序是其中的 PernoctaliumCHS.exe"
FAILURE = ("汉化补丁安装出错: %d,%d\n\n请检查以下可能出现的问题:\n"
           "1.汉化补丁安装包是否完整,是否被篡改过,可检验一下文件大小和MD5\n"
           "2.汉化补丁安装的目标位置是否无法写入,是否有足够的剩余空间\n"
           "3.汉化补丁安装程序可能需要以管理员权限来运行")
SIZE_ERROR = "汉化补丁安装包体积有误, 完整大小是 %d 字节\n"
STOP_QUESTION = "是否停止并退出汉化补丁安装？\n（部分汉化补丁文件可能安装不完整）"
NOT_A_FOLDER = "解压路径无效，请更改路径\n%X [%s]"
NO_MARKER = "补丁安装路径选择错误，请重新选择\n%X [%s%s]"

IDOK, IDCANCEL, IDYES, IDNO = 1, 2, 6, 7
IDC_PATH, IDC_BROWSE, IDC_PROGRESS, IDC_PICTURE, IDC_SHORTCUT, IDC_BANNER = 1000, 1001, 1002, 1003, 1006, 1007
HTCLOSE = 20
# The limits of the waits on a condition, in milliseconds, set for a slow
# machine with two loaded cores: a passing run never waits that long, and a
# limit only decides how long a failing one takes to say so. How long an
# installer that should end is given to end:
ENDING_MS = 60000
# How long input typed or clicked through the X server may take to reach the
# installer's window and show there (it passes the X server, Wine's desktop
# process and the wineserver, each of which waits for a core).
INPUT_MS = 60000
WM_COMMAND = 0x111


class DriverError(Exception):
    pass


def _unescape(field):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append({"\\": "\\", "t": "\t", "r": "\r", "n": "\n"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def environment():
    """The test run's Wine environment with a Chinese ANSI code page, which
    the shell link object needs for the non-ASCII paths it stores."""
    locales = os.path.join(CACHE, "locale")
    if ":" in locales:
        # LOCPATH separates its folders with ':'.
        sys.exit("%s: the path holds ':', which LOCPATH cannot hold; set INSTALLER_CACHE to a folder without one"
                 % locales)
    extra = {"LOCPATH": locales, "LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8",
             "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d"}
    return wine.environment(extra)


# The Windows version Wine reports in this run (INSTALLER_WINDOWS_VERSION:
# win7, win10, win11; Wine's default when unset), as (major, minor, lowest
# build) of RtlGetVersion.
WINDOWS_VERSION = os.environ.get("INSTALLER_WINDOWS_VERSION", "")
WINDOWS_VERSIONS = {"win7": (6, 1, 7601), "win10": (10, 0, 10240), "win11": (10, 0, 22000)}
WINE_KEY = "HKCU\\Software\\Wine"
# Wine 8 has no "win11" setting: without one, it reports the version in the
# registry, 10.0 with build 22000 (the name stays that of 10, as on Windows
# 11). Wine 8 reads "CurrentVersion", where Windows keeps "6.3" since 8.1.
VERSION_KEY = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion"
WINDOWS_11_VALUES = {"CurrentVersion": "10.0", "CurrentBuild": "22000", "CurrentBuildNumber": "22000",
                     "ProductName": "Windows 10 Pro", "CSDVersion": None}
# Each view of the registry (a 64-bit prefix has two), with the regedit that
# writes it and the reg switch that reads it.
VIEWS = [("regedit", "/reg:64"), ("C:\\windows\\syswow64\\regedit.exe", "/reg:32")] if wine.KIND == "win64" \
    else [("regedit", "/reg:32")]


def _reg(*args, check=False):
    done = wine.run("reg", list(args))
    if check:
        steps.checked(done, "wine reg " + " ".join(args))
    return done.stdout.decode("utf-8", "replace")


def _version_values(view):
    """{name: data or None} of the values that Windows 11 changes, in one view."""
    found = dict.fromkeys(WINDOWS_11_VALUES)
    for line in _reg("query", VERSION_KEY, view).splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] in found and fields[1] == "REG_SZ":
            found[fields[0]] = fields[2]
    return found


def _set_version_values(regedit, values):
    """Writes the values (None: deleted) with that view's regedit."""
    lines = ["REGEDIT4", "", "[%s]" % VERSION_KEY.replace("HKLM", "HKEY_LOCAL_MACHINE")]
    lines += ['"%s"=%s' % (name, "-" if data is None else '"%s"' % data) for name, data in values.items()]
    path = os.path.join(wine.BUILD, "windows-version-%d.reg" % os.getpid())
    with open(path, "w", encoding="ascii") as f:
        f.write("\r\n".join(lines) + "\r\n")
    steps.checked(wine.run(regedit, ["/S", wine.windows_path(path)]), regedit + " /S " + path)
    os.remove(path)


def _report_windows_version(version):
    if version in ("win7", "win10"):
        _reg("add", WINE_KEY, "/v", "Version", "/d", version, "/f", check=True)
    else:
        _reg("delete", WINE_KEY, "/v", "Version", "/f")
    if version == "win11":
        for regedit, view in VIEWS:
            atexit.register(_set_version_values, regedit, _version_values(view))
            _set_version_values(regedit, WINDOWS_11_VALUES)


_report_windows_version(WINDOWS_VERSION)
if WINDOWS_VERSION:
    # The next test in the prefix gets Wine's default again.
    atexit.register(_report_windows_version, "")


def check_windows(driver):
    """The Windows the installer is shown: the version asked for (a 10 not
    yet an 11), and WOW64 in the 64-bit prefix only."""
    major, minor, build, wow64 = [int(v) for v in driver.ask("winver")]
    print("Windows %d.%d build %d%s" % (major, minor, build, ", WOW64" if wow64 else ""))
    checks.equal(wow64, 1 if wine.KIND == "win64" else 0, "running under WOW64")
    if WINDOWS_VERSION:
        want_major, want_minor, lowest = WINDOWS_VERSIONS[WINDOWS_VERSION]
        checks.equal((major, minor), (want_major, want_minor), "major and minor version")
        checks.ok(build >= lowest and (WINDOWS_VERSION != "win10" or build < 22000),
                  "build %d for %s", build, WINDOWS_VERSION)


class Namespace:
    """Where a driver runs when its scenario needs mounts or a plain user:
    a mount namespace of its own (tests/wine/in-mount-namespace) set up by
    the shell commands setup, with root too as a plain user if asked."""

    def __init__(self, setup="", plain_user=False):
        self.setup, self.plain_user = setup, plain_user

    def unavailable(self):
        return wine.mounts_unavailable(self.plain_user)


class Driver:
    """One running dialog_driver.exe; ask() sends a command, returns its fields."""

    def __init__(self, namespace=None):
        command, env = ["wine", DRIVER, DESKTOP], environment()
        self.control = self.errors = None
        errors = subprocess.DEVNULL
        if namespace:
            self.control = os.path.join(wine.BUILD, "dialog-mounts", "control-%d" % os.getpid())
            os.makedirs(os.path.dirname(self.control), exist_ok=True)
            for path in (self.control, self.control + ".report"):
                if os.path.exists(path):
                    os.remove(path)
            os.mkfifo(self.control)
            env["MOUNT_CONTROL"] = self.control
            command = [wine.NAMESPACE, *(["--plain-user"] if namespace.plain_user else []), namespace.setup, *command]
            # Where the namespace's set-up says why it failed.
            self.errors = self.control + ".errors"
            errors = open(self.errors, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=errors, env=env)
        if errors is not subprocess.DEVNULL:
            errors.close()
        self.pending = b""

    def in_namespace(self, commands, timeout=60):
        """Runs shell commands (a remount, say) in the driver's namespace and
        returns once they have run; raises DriverError with their own message
        when they failed."""
        report = self.control + ".report"
        if os.path.exists(report):
            os.remove(report)
        with open(self.control, "w") as fifo:
            fifo.write(commands.replace("\n", " ") + "\n")
        deadline = time.monotonic() + timeout
        while not os.path.exists(report):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise DriverError("the namespace did not run %r within %d s" % (commands, timeout))
            time.sleep(0.02)
        with open(report) as f:
            status = f.read().strip()
        if status != "0":
            with open(report + ".out", "rb") as f:
                output = f.read().decode("utf-8", "replace").strip()
            raise DriverError("in the namespace, %r failed with exit status %s: %s" % (commands, status, output))

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise DriverError("the driver gave no answer within %d s" % timeout)
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise DriverError("the driver ended" + self._why_ended())
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("utf-8")

    def _why_ended(self):
        """What the namespace's set-up said when it failed, else nothing."""
        try:
            if not self.errors or self.process.wait(timeout=60) != wine.SETUP_FAILED_STATUS:
                return ""
        except subprocess.TimeoutExpired:
            return ""
        with open(self.errors, "rb") as f:
            return " (its namespace's set-up failed: %s)" % f.read().decode("utf-8", "replace").strip()[-2000:]

    def ask(self, *fields, timeout=90):
        try:
            self.process.stdin.write(("\t".join(str(f) for f in fields) + "\n").encode("utf-8"))
            self.process.stdin.flush()
        except BrokenPipeError:
            raise DriverError("the driver ended" + self._why_ended())
        answer = self._line(timeout).split("\t")
        if answer[0] != "ok":
            raise DriverError("%s: %s" % (fields[0], "\t".join(answer[1:])))
        return [_unescape(f) for f in answer[1:]]

    def close(self):
        try:
            self.ask("kill")
            self.process.stdin.write(b"quit\n")
            self.process.stdin.flush()
        except (DriverError, OSError):
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
        if self.control:
            for path in (self.control, self.control + ".report", self.control + ".report.out", self.errors):
                if os.path.exists(path):
                    os.remove(path)

    # The installer's windows -------------------------------------------------
    def start(self, exe_unix, arguments=""):
        self.ask("start", wine_path(exe_unix), *([arguments] if arguments else []))
        self.ask("dialog")

    def text(self, control):
        return self.ask("window", control)[2]

    def enabled(self, control):
        return self.ask("window", control)[3] == "1"

    def checked(self, control=IDC_SHORTCUT):
        return int(self.ask("checked", control)[0])

    def progress(self):
        return [int(v) for v in self.ask("progress")]

    def click(self, control):
        self.ask("click", control)

    def box(self, timeout=30000):
        """The open message box: caption, text, icon, default button id, button ids."""
        caption, text, icon, default, buttons, focus = self.ask("box", timeout, timeout=timeout / 1000 + 30)
        return {"caption": caption, "text": text, "icon": icon, "default": int(default),
                "buttons": [int(b) for b in buttons.split(",") if b], "focus": int(focus)}

    def answer(self, button):
        self.ask("answer", button)

    def watch(self, timeout=120000):
        how, lowest, highest, last, backwards, changes, first, seen = self.ask("watch", timeout,
                                                                                timeout=timeout / 1000 + 30)
        return {"how": how, "lowest": int(lowest), "highest": int(highest), "last": int(last),
                "backwards": int(backwards), "changes": int(changes), "first": first, "last_path": seen}

    def exit_code(self, timeout=ENDING_MS):
        return int(self.ask("exit", timeout, timeout=timeout / 1000 + 30)[0])

    def rect(self, control=0):
        return [int(v) for v in self.ask("rect", control)]

    # Waits for what input through the X server does; each answers the
    # milliseconds it waited, which a scenario prints.
    def foreground(self):
        """Until the installer's newest window is in the foreground with the focus."""
        return int(self.ask("foreground", INPUT_MS, timeout=INPUT_MS / 1000 + 30)[0])

    def captured(self):
        """Until the dialog has captured the mouse (a press on a caption button)."""
        return int(self.ask("captured", INPUT_MS, timeout=INPUT_MS / 1000 + 30)[0])

    def moving(self, wanted=True):
        """Until the dialog's thread runs the window-move loop, or (wanted
        False) no longer runs it."""
        return int(self.ask("moving", INPUT_MS, 1 if wanted else 0, timeout=INPUT_MS / 1000 + 30)[0])

    def gone(self):
        """Until the open box has closed (after a key that answers it)."""
        self.ask("gone", INPUT_MS, timeout=INPUT_MS / 1000 + 30)


def expect_box(box, text, icon, buttons=(IDOK,), default=IDOK, what="message box"):
    """Every box: the installer's caption, the exact text, the icon and buttons."""
    checks.equal(box["caption"], BOX_CAPTION, what + " caption")
    checks.equal(box["text"], text, what + " text")
    checks.equal(box["icon"], icon, what + " icon")
    checks.equal(sorted(box["buttons"]), sorted(buttons), what + " buttons")
    checks.equal(box["default"], default, what + " default button")
    checks.equal(box["focus"], default, what + " button with the focus")


def run_case(name, body, namespace=None):
    """Runs one scenario with its own driver (in a namespace if given); a
    driver failure counts as a failed check and the scenario's installer is
    ended."""
    if namespace and namespace.unavailable():
        with checks.case(name):
            checks.skip(namespace.unavailable())
        return
    driver = Driver(namespace)
    with checks.case(name):
        try:
            body(driver)
        except DriverError as error:
            checks.ok(False, "driver: %s", error)
        except steps.SetUpError as error:
            checks.ok(False, "set-up: %s", error)
        finally:
            driver.close()


# Fixtures ------------------------------------------------------------------
def prefix_c():
    return os.path.join(wine.prefix(), "drive_c")


def fixture_root(suite):
    """A fresh folder on the prefix's C: drive for one suite's files; in the
    64-bit prefix under "Program Files (x86)", where 32-bit games live."""
    base = prefix_c() if wine.KIND == "win32" else os.path.join(prefix_c(), "Program Files (x86)")
    root = os.path.join(base, "dialog-tests", suite)
    if os.path.exists(root):
        # An interrupted earlier run may have left immutable or unwritable
        # files (only root can have made them immutable).
        if os.geteuid() == 0:
            steps.run(["chattr", "-R", "-i", root])
        steps.run(["chmod", "-R", "u+w", root])
        shutil.rmtree(root)
    os.makedirs(root)
    return root


def mount_point(name):
    """An empty folder to mount on in a scenario's namespace, outside the
    prefix (the namespace's mounts end with it in any case)."""
    point = os.path.join(wine.BUILD, "dialog-mounts", name)
    os.makedirs(point, exist_ok=True)
    return point


def wine_path(unix_path):
    """C: drive paths for files in the prefix's drive_c, Z: for others."""
    unix_path = os.path.abspath(unix_path)
    c = os.path.abspath(prefix_c())
    if unix_path == c:
        return "C:\\"
    if unix_path.startswith(c + os.sep):
        return "C:\\" + unix_path[len(c) + 1:].replace("/", "\\")
    return wine.windows_path(unix_path)


def folder_text(unix_path):
    """The folder as the installer shows it: Windows path with a trailing backslash."""
    text = wine_path(unix_path)
    return text if text.endswith("\\") else text + "\\"


def write_tree(root, files):
    """files: {relative path with '/': bytes}."""
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def small_payload():
    """A patch of a few files: the launcher, nested folders, non-ASCII names."""
    return {
        LAUNCHER: b"MZ launcher of the patched game\n" * 40,
        "data/script.dat": bytes(range(256)) * 64,
        "data/文本/第一章.txt": "汉化文本\n".encode("utf-8") * 300,
        "readme.txt": b"patch readme\r\n",
    }


def make_installer(root, name, files, method="-m0=LZMA2", size_check=True, options=(), modes=None):
    """Packs files into a 7z archive with 7zz (method and further switches)
    and onto the stub; returns the installer's path and its size. modes:
    {relative path: Unix mode}, which 7zz stores (0o444: read-only)."""
    source = os.path.join(root, name + ".src")
    if os.path.exists(source):
        shutil.rmtree(source)
    os.makedirs(source)
    write_tree(source, files)
    for relative, mode in (modes or {}).items():
        os.chmod(os.path.join(source, *relative.split("/")), mode)
    archive = os.path.join(root, name + ".7z")
    if os.path.exists(archive):
        os.remove(archive)
    made = wine.seven_zip("a", "-t7z", method, "-mtm=on", *options, archive, ".", cwd=source)
    if made.returncode != 0:
        raise DriverError("7zz failed: " + made.stderr)
    installer = os.path.join(root, name + ".exe")
    packed = wine.pack(STUB, archive, installer, size_check)
    if packed.returncode != 0:
        raise DriverError("installer-pack failed: " + packed.stderr)
    return installer, os.path.getsize(installer)


def make_target(root, name, marker=True):
    target = os.path.join(root, name)
    os.makedirs(target, exist_ok=True)
    if marker:
        with open(os.path.join(target, MARKER), "wb") as f:
            f.write(b"\0\0\1\0marker")
    return target


def deep_folder(base, units, name, letter="深", most=40):
    """A folder below base whose text (with its trailing backslash) is units
    long, in names of at most most units (40: well within Linux's limit of a
    name's bytes)."""
    text = folder_text(base)
    left = units - len(text) - len(name) - 1
    parts = [name]
    while left > 0:
        size = min(most, left - 1)
        if left - (size + 1) == 1:
            size -= 1
        parts.append(letter * size)
        left -= size + 1
    unix = os.path.join(base, *parts)
    if len(folder_text(unix)) != units:
        raise DriverError("the deep folder's text has %d units, not %d" % (len(folder_text(unix)), units))
    return unix


def tree(root):
    """{relative path: sha256} of every file under root; a named pipe (a
    random walk's held item) by name, "pipe", since reading it would take
    the worker's bytes."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if os.path.exists(path) and not os.path.isfile(path):
                found[relative] = "pipe"
                continue
            with open(path, "rb") as f:
                found[relative] = hashlib.sha256(f.read()).hexdigest()
    return found


def expected_tree(files, marker=True):
    want = {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}
    if marker:
        want[MARKER] = hashlib.sha256(b"\0\0\1\0marker").hexdigest()
    return want


class WriteHold:
    """The item's file in the target made a named pipe, opened for reading
    by the test (so the worker's open does not wait). The worker's write
    fills the pipe and waits there until release(); the bytes read stand in
    for the file's contents."""

    def __init__(self, target, name):
        self.path = os.path.join(target, *name.split("/"))
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.reader = None

    def waiting(self):
        """Bytes in the pipe: the worker is in the held item's write."""
        return struct.unpack("i", fcntl.ioctl(self.fd, termios.FIONREAD, b"\0\0\0\0"))[0]

    def release(self):
        """Reads the pipe until the worker closes the file."""
        os.set_blocking(self.fd, True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                break
            self.data += chunk

    def settle(self, limit_ms=ENDING_MS):
        """Once the worker has closed the item, a plain file with the bytes
        read and the pipe's times (those the worker gave) takes the pipe's
        place, so the target compares as a whole. False when the worker
        still has the item open after the limit."""
        self.reader.join(limit_ms / 1000)
        if self.reader.is_alive():
            return False
        os.close(self.fd)
        times = os.stat(self.path)
        os.remove(self.path)
        with open(self.path, "wb") as f:
            f.write(self.data)
        os.utime(self.path, ns=(times.st_atime_ns, times.st_mtime_ns))
        return True


def desktop():
    return os.path.join(wine.user_profile(), "Desktop")


def temp_audio_files():
    """The audio library's temporary copies in the user's temporary folder."""
    temp = os.path.join(wine.user_profile(), "Temp")
    return sorted(name for name in os.listdir(temp) if name.lower().startswith("7zs") and name.lower().endswith(".tmp"))


REG_SZ = 1


def registry_text(text, terminated=True):
    """Value bytes (hex) of a text as REG_SZ stores it: UTF-16, with its NUL."""
    return (text + ("\0" if terminated else "")).encode("utf-16-le").hex()


def propose(driver, folder):
    """The game's first key names the folder, so the dialog proposes it."""
    driver.ask("reg", "clear")
    driver.ask("reg", "value", 1, REG_SZ, registry_text(wine_path(folder)))


def lnkinfo(path):
    """What liblnk's lnkinfo reads from the link: {field: value}."""
    # The installer runs with the Chinese ANSI code page, in which the link's
    # ANSI strings are stored.
    shown = subprocess.run(["lnkinfo", "-c", "windows-936", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    fields = {}
    for line in shown.stdout.splitlines():
        match = re.match(r"\s+([^:\t]+?)\s*:\s*(.*)$", line)
        if match:
            fields[match.group(1)] = match.group(2).strip()
    return shown.returncode, fields


def clear_desktop():
    for name in os.listdir(desktop()):
        os.remove(os.path.join(desktop(), name))


def xdotool(*args):
    return subprocess.run(["xdotool", *[str(a) for a in args]], env=wine.environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def pointer():
    """Where the X server has the pointer, (x, y)."""
    fields = dict(f.split(":", 1) for f in xdotool("getmouselocation").stdout.split() if ":" in f)
    return int(fields.get("x", -1)), int(fields.get("y", -1))


def point_at(x, y):
    """Moves the X pointer and returns once the X server has it there, so a
    press that follows lands on that point. (xdotool's own --sync waits for
    a move, and so some 15 s when the pointer is there already.)"""
    x, y = int(x), int(y)
    xdotool("mousemove", x, y)
    wait_until(lambda: pointer() == (x, y))


def wait_until(condition, limit_ms=INPUT_MS, pause_s=0.01):
    """Looks at condition() until it holds or the limit has passed; its last
    value."""
    deadline = time.monotonic() + limit_ms / 1000
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(pause_s)
