"""The shortcut after a success, for every spelling of the folder that
installs: the game's registry value (which the game's own installer wrote)
or the picker hands the folder over with a trailing backslash or none,
doubled separators, "\\.\\", forward slashes, relative to the current folder,
with the long-path prefix, or 200-259 units deep. The files land in one
folder, and the link, read back by lnkinfo and by IShellLinkW, names the
launcher there; where even the launcher's short path does not fit in a
link, no link is made and the box says so by naming the launcher."""
import os
import re
import shutil

import checks
from dialog_session import *

root = fixture_root("shortcut")
files = small_payload()
installer, _ = make_installer(root, "setup", files)
# Folders whose every name is already an 8.3 name, so that their short path
# is as long as the long one: at the drive's root, outside the fixture root,
# whose own names are long.
root83 = os.path.join(prefix_c(), "SHORTLNK")


# name, the registry value's text from the folder's Windows path (no
# trailing backslash), the folder's length when it is deep, and whether
# a link can be made.
CASES = [
    ("trailing backslash", lambda w: w + "\\", None, True),
    ("no trailing backslash", lambda w: w, None, True),
    ("doubled trailing backslash", lambda w: w + "\\\\", None, True),
    ("doubled backslash inside", lambda w: w.replace("\\shortcut\\", "\\shortcut\\\\") + "\\", None, True),
    ("\\.\\ inside", lambda w: w.replace("\\shortcut\\", "\\shortcut\\.\\") + "\\", None, True),
    ("forward slashes", lambda w: w.replace("\\", "/") + "/", None, True),
    ("mixed slashes", lambda w: w.replace("\\shortcut\\", "\\shortcut/") + "/", None, True),
    ("relative to the current folder", lambda w: w.rsplit("\\", 1)[1] + "\\", None, True),
    ("relative with .\\ and ..\\", lambda w: ".\\..\\shortcut\\" + w.rsplit("\\", 1)[1] + "\\", None, True),
    ("long-path prefix", lambda w: "\\\\?\\" + w + "\\", None, True),
    ("200 units", lambda w: w + "\\", 200, True),
    ("240 units, the launcher's path 259", lambda w: w + "\\", 240, True),
    ("241 units, the launcher by its short path", lambda w: w + "\\", 241, True),
    ("250 units", lambda w: w + "\\", 250, True),
    ("259 units", lambda w: w + "\\", 259, True),
    ("259 units without the backslash", lambda w: w, 259, True),
]


def plain_full_path(path):
    """A drive's path as a link must hold it: from the root, backslashes
    only, no empty, "." or ".." name."""
    names = path[3:].split("\\")
    return re.match(r"[A-Za-z]:\\", path) is not None and "/" not in path and \
        all(name not in ("", ".", "..") for name in names)


def install(driver, text, target, want_link, how="registry"):
    """Installs into target handed over as text; checks the files, the box
    and the link."""
    clear_desktop()
    driver.ask("reg", "clear")
    if how == "registry":
        driver.ask("reg", "value", 1, REG_SZ, registry_text(text))
    driver.start(installer)
    if how == "picker":
        driver.click(IDC_BROWSE)
        driver.ask("picker")
        driver.ask("pick", text)
    shown = driver.text(IDC_PATH)
    checks.equal(shown, text if text.endswith("\\") else text + "\\", "path field")
    driver.click(IDOK)
    checks.equal(driver.watch()["how"], "box", "the install ends with a box")
    box = driver.box()
    expect_box(box, SUCCESS_WITH_SHORTCUT if want_link else SUCCESS_WITHOUT_SHORTCUT, "information",
               what="success box")
    driver.answer(IDOK)
    checks.equal(tree(target), expected_tree(files), "target folder")
    launcher = wine_path(os.path.join(target, LAUNCHER))
    link = os.path.join(desktop(), SHORTCUT)
    checks.equal(os.listdir(desktop()), [SHORTCUT] if want_link else [], "desktop")
    if want_link and os.path.exists(link):
        code, fields = lnkinfo(link)
        checks.equal(code, 0, "lnkinfo exit code")
        local = fields.get("Local path", "")
        print("lnkinfo local path %r (%d units)" % (local, len(local)))
        checks.equal(driver.ask("same", local, launcher)[0], "1", "lnkinfo's local path %r is the launcher" % local)
        checks.ok(len(local) < 260, "lnkinfo local path of %d units", len(local))
        checks.ok(plain_full_path(local), "lnkinfo local path %r is no plain full path", local)
        path = driver.ask("link", wine_path(link))[0]
        checks.equal(driver.ask("same", path, launcher)[0], "1", "IShellLinkW's path %r is the launcher" % path)
        checks.ok(plain_full_path(path), "IShellLinkW's path %r is no plain full path", path)
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")


def registry_case(index, make_text, units, want_link):
    def body(driver):
        name = "游戏 Game %d" % index
        target = make_target(root, name) if units is None else make_target(root, os.path.relpath(
            deep_folder(root, units, name), root))
        # A relative folder resolves against the installer's current folder,
        # which it has from the driver.
        driver.ask("cd", wine_path(root))
        install(driver, make_text(wine_path(target)), target, want_link)
    return body


def picked_deep_folder(driver):
    target = make_target(root, os.path.relpath(deep_folder(root, 250, "游戏 picked"), root))
    install(driver, wine_path(target), target, True, how="picker")


def no_room_for_a_link(driver):
    """Every name an 8.3 name: the short path is the long one, too long for
    a link with the launcher's name after it."""
    target = make_target(root83, os.path.relpath(deep_folder(root83, 259, "CASE", letter="A", most=8), root83))
    install(driver, folder_text(target), target, False)


for index, (name, make_text, units, want_link) in enumerate(CASES):
    run_case(name, registry_case(index, make_text, units, want_link))
run_case("a deep folder picked with Browse", picked_deep_folder)
if os.path.exists(root83):
    shutil.rmtree(root83)
run_case("no room for a link even by the short path", no_room_for_a_link)
shutil.rmtree(root83)
clear_desktop()
checks.finish()
