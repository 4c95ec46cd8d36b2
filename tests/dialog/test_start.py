"""The dialog as it opens: caption, every control in template order, the
ticked shortcut box, the progress range, the proposed folder, the focus;
Exit at once; arguments change nothing; an IDOK command with a notification
code starts nothing; the progress bar draws posted positions and runs its own
timers."""
import os
import time

import checks
from dialog_session import *

# WS_EX_NOPARENTNOTIFY: the dialog manager adds it to every control it creates.
NOPARENTNOTIFY = 0x4
# id, class, text, style, extended style given in the template.
CONTROLS = [
    (IDC_PICTURE, "Static", "", 0x50000008, 0),
    (-1, "Static", "汉化补丁要安装在原版游戏安装的位置，请确认下面的安装路径：", 0x50020000, 0),
    (IDC_PATH, "Edit", None, 0x50000880, 0x20000),
    (IDC_BROWSE, "Button", "更改(&C)", 0x50010000, 0),
    (IDC_PROGRESS, "msctls_progress32", "Progress1", 0x50000001, 0),
    (IDC_SHORTCUT, "Button", "创建桌面快捷方式", 0x50010003, 0),
    (IDC_BANNER, "Static", "--- Предварительна проект ---", 0x50020201, 0),
    (IDOK, "Button", INSTALL_TEXT, 0x50010001, 0),
    (IDCANCEL, "Button", "退出(&X)", 0x50010000, 0),
]
# The template's style. The system adds WS_CLIPSIBLINGS to every top-level
# window, and the dialog manager may add DS_3DLOOK (Wine does; Windows gives
# the look to every dialog of a version 4 program): neither is the template's.
DIALOG_STYLE = 0x10CA0AC0
WS_CLIPSIBLINGS = 0x04000000
DS_3DLOOK = 0x4
# Extended style the system derives: WS_EX_DLGMODALFRAME (from DS_MODALFRAME)
# and WS_EX_WINDOWEDGE (from the caption). WS_EX_CONTROLPARENT, which Wine's
# dialog manager adds as well, is left out of the comparison.
DIALOG_EXSTYLE = 0x101
WS_EX_CONTROLPARENT = 0x10000
# Arguments a user (or a habit from other installers) might pass.
ARGUMENTS = ["/S", "-y -o\"C:\\elsewhere\" /D=C:\\other", "--help 一 二"]

root = fixture_root("start")
files = small_payload()
installer, _ = make_installer(root, "setup", files)
own_folder = folder_text(root)
# The installer's own folder is a valid target: anything that started an
# install would show at once.
make_target(root, ".", marker=True)


def children(driver):
    fields = driver.ask("children")
    return [fields[i:i + 7] for i in range(0, len(fields), 7)]


def opening_state(driver):
    """Everything a user sees before touching the dialog."""
    return {"children": children(driver), "dialog": driver.ask("window", 0), "progress": driver.progress(),
            "checked": driver.checked(), "focus": driver.ask("focus")[0]}


def check_opening(state):
    dialog = state["dialog"]
    checks.equal(dialog[1], "#32770", "dialog class")
    checks.equal(dialog[2], CAPTION, "caption")
    checks.equal("%08X" % (int(dialog[5], 16) & ~DS_3DLOOK), "%08X" % (DIALOG_STYLE | WS_CLIPSIBLINGS), "dialog style")
    checks.equal("%08X" % (int(dialog[6], 16) & ~WS_EX_CONTROLPARENT), "%08X" % DIALOG_EXSTYLE,
                 "dialog extended style")
    got = state["children"]
    checks.equal(len(got), len(CONTROLS), "number of controls")
    for (cid, cls, text, style, exstyle), child in zip(CONTROLS, got):
        with checks.case("control %d" % cid):
            checks.equal(int(child[0]), cid, "id in template order")
            checks.equal(child[1], cls, "class")
            checks.equal(child[2], own_folder if text is None else text, "text")
            checks.equal(child[3], "1", "enabled")
            checks.equal(child[4], "1", "visible")
            checks.equal(child[5], "%08X" % style, "style")
            checks.equal(child[6], "%08X" % (exstyle | NOPARENTNOTIFY), "extended style")
    checks.equal(state["progress"], [0, 0, 1024], "progress position, low, high")
    checks.equal(state["checked"], 1, "shortcut box state")
    checks.equal(state["focus"], str(IDC_BROWSE), "control with the focus")


def opens_and_exits(driver):
    driver.start(installer)
    state = opening_state(driver)
    check_opening(state)
    driver.click(IDCANCEL)
    ended = driver.watch(ENDING_MS)
    checks.equal(ended["how"], "ended", "Exit ends the installer (no box)")
    checks.equal(driver.exit_code(), 0, "exit code")
    checks.equal(tree(root + "/setup.src"), expected_tree(files, marker=False), "payload source untouched")


def arguments_change_nothing(driver):
    driver.start(installer)
    plain = opening_state(driver)
    driver.click(IDCANCEL)
    driver.exit_code()
    for arguments in ARGUMENTS:
        with checks.case("arguments %r" % arguments):
            driver.start(installer, arguments)
            checks.equal(opening_state(driver), plain, "state with arguments")
            driver.click(IDCANCEL)
            checks.equal(driver.watch(ENDING_MS)["how"], "ended", "Exit ends the installer")
            checks.equal(driver.exit_code(), 0, "exit code")


def notified_install_starts_nothing(driver):
    driver.start(installer)
    # A WM_COMMAND for IDOK whose high word is a notification code (1), then
    # Browse: the picker shows that the first message has been handled.
    driver.ask("post", WM_COMMAND, (1 << 16) | IDOK, 0)
    driver.ask("post", WM_COMMAND, IDC_BROWSE, 0)
    driver.ask("picker")
    checks.equal(driver.text(IDOK), INSTALL_TEXT, "Install text")
    checks.equal(driver.enabled(IDOK), True, "Install enabled")
    checks.equal(driver.progress()[0], 0, "progress")
    checks.equal(driver.ask("owned")[0], "1", "windows the dialog owns (the picker only)")
    driver.ask("pickcancel")
    checks.equal(driver.text(IDC_PATH), own_folder, "path field")
    checks.equal(sorted(os.listdir(root)), sorted([MARKER, "setup.7z", "setup.exe", "setup.src"]),
                 "files in the installer's folder (nothing unpacked)")
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")


PBM_SETPOS = 0x402
# How long the bar is given to be drawn anew, in seconds.
DRAWN_WITHIN = INPUT_MS / 1000


def next_look(driver, control, before):
    """Polls the screen until the control shows something else than before;
    the new digest, or before when nothing changed in time."""
    deadline = time.monotonic() + DRAWN_WITHIN
    while time.monotonic() < deadline:
        now = driver.ask("shows", control)[0]
        if now != before:
            return now
        time.sleep(0.01)
    return before


def bar_drawing(driver):
    """A posted position is taken at once and drawn soon after (the bar draws
    at most once a frame, on a timer of the installer's own); the bar's own
    timers reach it (its marquee animation moves from step to step)."""
    driver.start(installer)
    driver.ask("painted", INPUT_MS, 300, timeout=INPUT_MS / 1000 + 30)
    at_start = driver.ask("shows", IDC_PROGRESS)[0]
    driver.ask("bar", PBM_SETPOS, 512, 0)
    wait_until(lambda: driver.progress()[0] == 512)
    checks.equal(driver.progress(), [512, 0, 1024], "position, low, high after a posted position")
    half = next_look(driver, IDC_PROGRESS, at_start)
    checks.ok(half != at_start, "the bar shows the posted position (screen digest %s, at the start %s)",
              half, at_start)
    driver.ask("marquee", 1)
    first = next_look(driver, IDC_PROGRESS, half)
    second = next_look(driver, IDC_PROGRESS, first)
    third = next_look(driver, IDC_PROGRESS, second)
    checks.ok(len({half, first, second, third}) == 4, "the marquee moves: digests %s, %s, %s after %s",
              first, second, third, half)
    driver.ask("marquee", 0)
    checks.equal(driver.progress()[0], 512, "position after the marquee")
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")


run_case("the Windows that Wine reports", check_windows)
run_case("opens, Exit at once", opens_and_exits)
run_case("arguments", arguments_change_nothing)
run_case("IDOK with a notification code", notified_install_starts_nothing)
run_case("the bar's drawing and its own timers", bar_drawing)
checks.finish()
