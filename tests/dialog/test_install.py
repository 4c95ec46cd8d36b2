"""A whole install: success with and without the shortcut (every file, the
texts, the controls, the link read back by lnkinfo and by IShellLinkW), and
failures (a corrupt payload, a denied write) after which the dialog is as
before, the focus is on Install and Enter installs again; and a second
install over the read-only files of the first, as a plain user."""
import os
import subprocess
import time

import checks
import steps
import wine
from dialog_session import *

SZ_ERROR_CRC = 3
SZ_ERROR_WRITE = 9
ERROR_ACCESS_DENIED = 5
SW_SHOWNORMAL = 1

root = fixture_root("install")
files = small_payload()
installer, _ = make_installer(root, "setup", files)


def last_file_in_archive(archive):
    """The archive's last file item in its own order, as 7zz lists it."""
    listing = wine.seven_zip("l", "-slt", archive).stdout.split("\n----------\n", 1)[1]
    items = [block for block in listing.split("\n\n") if block.startswith("Path = ")]
    files_only = [block for block in items if "\nFolder = +" not in block and "Attributes = D" not in block]
    return files_only[-1].split("\n", 1)[0][len("Path = "):]


last_file = last_file_in_archive(os.path.join(root, "setup.7z"))


def check_link(driver, target):
    link = os.path.join(desktop(), SHORTCUT)
    launcher = folder_text(target) + LAUNCHER
    code, fields = lnkinfo(link)
    checks.equal(code, 0, "lnkinfo exit code")
    checks.equal(fields.get("Local path"), launcher, "lnkinfo local path")
    # No description, working folder, arguments or icon (a relative path is
    # the shell's own business: Windows stores one, Wine does not).
    for absent in ("Description", "Working directory", "Command line arguments", "Icon location",
                   "Environment variables location"):
        checks.equal(fields.get(absent), None, "lnkinfo %s" % absent)
    checks.equal(fields.get("Hot Key value"), "0", "lnkinfo hot key")
    # lnkinfo 20181227 prints 0 as the show command whatever the header holds,
    # so the show command is read from the header (offset 0x3C) directly.
    with open(link, "rb") as f:
        header = f.read(0x4C)
    checks.equal(int.from_bytes(header[0x3C:0x40], "little"), SW_SHOWNORMAL, "show command in the header")
    path, has_items, arguments, folder, description, icon, icon_index, hot_key, show = driver.ask("link", wine_path(link))
    checks.equal(path, launcher, "IShellLinkW path")
    checks.equal(has_items, "1", "IShellLinkW has an item list")
    checks.equal((arguments, folder, description, icon, icon_index, hot_key, show),
                 ("", "", "", "", "0", "0", str(SW_SHOWNORMAL)),
                 "IShellLinkW arguments, folder, description, icon, index, hot key, show command")


def untick(driver):
    """Clicks the box; the click is posted, so its effect is polled for."""
    driver.click(IDC_SHORTCUT)
    wait_until(lambda: driver.checked() != 1)
    return driver.checked()


def success_case(tick):
    def body(driver):
        target = make_target(root, "游戏 %s" % ("ticked" if tick else "unticked"))
        clear_desktop()
        propose(driver, target)
        driver.start(installer)
        if not tick:
            checks.equal(untick(driver), 0, "box after a click")
        driver.click(IDOK)
        seen = driver.watch()
        checks.equal(seen["how"], "box", "the install ends with a box")
        checks.equal(seen["backwards"], 0, "times the bar went back")
        checks.ok(seen["changes"] >= 1, "path changes seen: %d", seen["changes"])
        box = driver.box()
        expect_box(box, SUCCESS_WITH_SHORTCUT if tick else SUCCESS_WITHOUT_SHORTCUT, "information",
                   what="success box")
        # While the box is open: the worker's last state.
        checks.equal(driver.progress(), [1024, 0, 1024], "progress at the success box")
        checks.equal(driver.text(IDOK), DONE_TEXT, "Install text at the success box")
        driver.answer(IDOK)
        checks.equal(driver.text(IDOK), DONE_TEXT, "Install text")
        checks.equal([driver.enabled(c) for c in (IDC_BROWSE, IDC_SHORTCUT, IDOK, IDCANCEL)],
                     [False, False, False, True], "Browse, box, Install, Exit enabled")
        checks.equal(driver.checked(), 1 if tick else 0, "box state kept")
        checks.equal(driver.text(IDC_PATH), folder_text(target) + last_file.replace("/", "\\"),
                     "path field (the last file unpacked)")
        checks.equal(tree(target), expected_tree(files), "target folder")
        checks.equal(sorted(os.listdir(desktop())), [SHORTCUT] if tick else [], "desktop")
        if tick:
            check_link(driver, target)
        driver.click(IDCANCEL)
        checks.equal(driver.watch(ENDING_MS)["how"], "ended", "Exit after success ends without a question")
        checks.equal(driver.exit_code(), 0, "exit code")
        driver.ask("reg", "clear")
        clear_desktop()
    return body


def dialog_state(driver):
    return {"path": driver.text(IDC_PATH), "install": driver.text(IDOK),
            "enabled": [driver.enabled(c) for c in (IDC_BROWSE, IDC_SHORTCUT, IDOK, IDCANCEL)],
            "checked": driver.checked()}


def wait_empty_bar(driver):
    """The bar's reset is posted after the box: poll until it is handled."""
    wait_until(lambda: driver.progress()[0] == 0)
    return driver.progress()[0]


def corrupt_installer():
    """A Copy-method archive with a byte flipped inside a packed stream after
    packing: the stream's CRC no longer matches."""
    stored = {LAUNCHER: b"L" * 5000, "big.bin": bytes(range(256)) * 400}
    exe, size = make_installer(root, "corrupt", stored, method="-m0=Copy", size_check=False)
    with open(exe, "r+b") as f:
        data = f.read()
        at = data.index(bytes(range(256)) * 4) + 1000
        f.seek(at)
        f.write(bytes([data[at] ^ 0xFF]))
    return exe


def failure_case(driver, exe, target, result, system_error, make_writable=None, ticked=True):
    propose(driver, target)
    clear_desktop()
    driver.start(exe)
    if not ticked:
        untick(driver)
    before = dialog_state(driver)
    driver.click(IDOK)
    seen = driver.watch()
    checks.equal(seen["how"], "box", "the install ends with a box")
    box = driver.box()
    expect_box(box, FAILURE % (result, system_error), "error", what="failure box")
    driver.answer(IDOK)
    checks.equal(wait_empty_bar(driver), 0, "bar after the failure")
    checks.equal(dialog_state(driver), before, "dialog after the failure")
    # The focus is on Install, the default button, so Enter installs again.
    checks.equal(driver.ask("focus")[0], str(IDOK), "control with the focus after the failure")
    if make_writable:
        make_writable(driver)
    driver.foreground()
    xdotool("key", "Return")
    seen = driver.watch()
    checks.equal(seen["how"], "box", "the second install ends with a box")
    return driver.box()


def corrupt_payload(driver):
    target = make_target(root, "corrupt target")
    # Unticked before the first Install: the box keeps that choice too.
    box = failure_case(driver, corrupt_installer(), target, SZ_ERROR_CRC, 0, ticked=False)
    # The second Install runs a new worker over the same payload.
    expect_box(box, FAILURE % (SZ_ERROR_CRC, 0), "error", what="second failure box")
    driver.answer(IDOK)
    checks.equal(wait_empty_bar(driver), 0, "bar after the second failure")
    checks.equal(driver.text(IDC_PATH), folder_text(target), "path field after the second failure")
    driver.click(IDCANCEL)
    checks.equal(driver.watch(ENDING_MS)["how"], "ended", "Exit after failure ends without a question")
    checks.equal(driver.exit_code(), 0, "exit code")
    checks.equal(os.listdir(desktop()), [], "desktop")
    driver.ask("reg", "clear")


def unwritable(driver, target):
    """A folder the user may not write to: for root, who may write to any,
    an immutable one."""
    if os.geteuid() == 0:
        steps.run(["chattr", "+i", target])
        steps.require_unwritable(target, "chattr +i")

        def allow(driver):
            steps.run(["chattr", "-i", target])
            steps.require_writable(target, "chattr -i")
        return target, target, allow, lambda: steps.run(["chattr", "-i", target])
    os.chmod(target, 0o555)
    steps.require_unwritable(target, "chmod 555")

    def allow(driver):
        os.chmod(target, 0o755)
        steps.require_writable(target, "chmod 755")
    return target, target, allow, lambda: os.chmod(target, 0o755)


# The target of the read-only bind mount, which the namespace's set-up makes.
MOUNTED = mount_point("denied target")


def read_only_mount(driver, target):
    """The folder seen through a read-only bind mount (on the Z: drive), made
    writable again by a remount in the driver's namespace."""
    return MOUNTED, target, lambda driver: driver.in_namespace(wine.writable_again(MOUNTED)), lambda: None


def mounted_read_only(behind):
    return Namespace(wine.read_only_bind_mount(behind, MOUNTED))


# name, how the folder is made unwritable, the namespace the driver needs.
# Both reach the installer as ERROR_ACCESS_DENIED, as a folder the user may
# not write does on Windows.
DENIED_BEHIND_MOUNT = make_target(root, "denied read_only_mount")
DENIALS = [("folder the user may not write to", unwritable, None),
           ("read-only bind mount", read_only_mount, mounted_read_only(DENIED_BEHIND_MOUNT))]


def denied_write(deny):
    def body(driver):
        # The folder the installer is given, the folder that holds the files.
        target, behind, allow, undo = deny(driver, make_target(root, "denied " + deny.__name__))
        try:
            box = failure_case(driver, installer, target, SZ_ERROR_WRITE, ERROR_ACCESS_DENIED, make_writable=allow)
            expect_box(box, SUCCESS_WITH_SHORTCUT, "information", what="success box of the second Install")
            driver.answer(IDOK)
            checks.equal(tree(behind), expected_tree(files), "target folder after the second Install")
            checks.equal(sorted(os.listdir(desktop())), [SHORTCUT], "desktop")
            driver.click(IDCANCEL)
            checks.equal(driver.watch(ENDING_MS)["how"], "ended", "Exit ends without a question")
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            undo()
            driver.ask("reg", "clear")
            clear_desktop()
    return body


def install_twice(driver):
    """The first install leaves a read-only file (its stored attribute), as a
    copy from a CD does; the second, over the same folder, replaces it. Run as
    a plain user, for whom Wine maps read-only to the Unix permission."""
    target = make_target(root, "installed twice")
    source = os.path.join(root, "read-only.src")
    try:
        propose(driver, target)
        clear_desktop()
        for run in ("first", "second"):
            with checks.case(run + " install"):
                driver.start(read_only_installer)
                driver.click(IDOK)
                checks.equal(driver.watch()["how"], "box", "the install ends with a box")
                expect_box(driver.box(), SUCCESS_WITH_SHORTCUT, "information", what="success box")
                driver.answer(IDOK)
                checks.equal(tree(target), expected_tree(read_only_files), "target folder")
                checks.equal(oct(os.stat(os.path.join(target, "readonly.txt")).st_mode & 0o222), oct(0),
                             "write permissions of readonly.txt (its read-only attribute)")
                driver.click(IDCANCEL)
                checks.equal(driver.exit_code(), 0, "exit code")
                clear_desktop()
    finally:
        driver.ask("reg", "clear")
        clear_desktop()


read_only_files = dict(small_payload(), **{"readonly.txt": b"stored read-only\r\n"})
read_only_installer, _ = make_installer(root, "read-only", read_only_files,
                                        modes={"readonly.txt": 0o444})


run_case("the Windows that Wine reports", check_windows)
run_case("success, shortcut ticked", success_case(True))
run_case("success, shortcut not ticked", success_case(False))
run_case("corrupt payload, then Install again", corrupt_payload)
for name, deny, namespace in DENIALS:
    run_case("denied write (%s), then Install again" % name, denied_write(deny), namespace)
# Root needs a namespace to be a plain user; a plain user is one already.
run_case("a second install over the read-only files of the first", install_twice,
         Namespace(plain_user=True) if os.geteuid() == 0 else None)
checks.finish()
