"""Browse: the shell's folder picker with the installer's title; the picked
folder shown with its trailing backslash, C:\\ without a second one, and a
cancelled picker changes nothing. The picker shows no marker test."""
import checks
from dialog_session import *

PICKER_TITLE = "请选择安装汉化补丁的目标位置："

root = fixture_root("browse")
installer, _ = make_installer(root, "setup", small_payload())
own = folder_text(root)
plain = make_target(root, "plain folder", marker=False)
chinese = make_target(root, "汉化 目录", marker=True)

# name, folder to pick (None: cancel), the path field afterwards.
CASES = [
    ("folder without the marker", wine_path(plain), folder_text(plain)),
    ("non-ASCII folder", wine_path(chinese), folder_text(chinese)),
    ("drive root", "C:\\", "C:\\"),
    ("cancel", None, own),
]


def browse(driver):
    driver.start(installer)
    for name, pick, want in CASES:
        with checks.case(name):
            before = driver.text(IDC_PATH)
            driver.click(IDC_BROWSE)
            caption, title = driver.ask("picker")
            checks.equal(title, PICKER_TITLE, "picker title")
            if pick is None:
                driver.ask("pickcancel")
                want = before
            else:
                driver.ask("pick", pick)
            checks.equal(driver.text(IDC_PATH), want, "path field")
            checks.equal(driver.ask("owned")[0], "0", "windows the dialog owns (no box)")
            checks.equal(driver.enabled(IDOK), True, "Install enabled")
    # The picker is modal: while it was open the dialog was disabled; after
    # it the dialog takes input again.
    checks.equal(driver.enabled(0), True, "dialog enabled")
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")


def cancel_first(driver):
    driver.start(installer)
    driver.click(IDC_BROWSE)
    driver.ask("picker")
    driver.ask("pickcancel")
    checks.equal(driver.text(IDC_PATH), own, "path field after a cancelled picker")
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")


run_case("picks in one dialog", browse)
run_case("cancel at once", cancel_first)
checks.finish()
