"""Install refuses a path that is no folder and a folder without the marker,
with their exact texts, and leaves the dialog as it was; a folder named
"nukarome.ico" counts as the marker."""
import os
import shutil

import checks
from dialog_session import *

INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF
FILE_ATTRIBUTE_DIRECTORY = 0x10

root = fixture_root("refusals")
files = small_payload()
installer, _ = make_installer(root, "setup", files)


def prepare_vanished():
    """Proposed while it exists, gone when Install is pressed."""
    folder = make_target(root, "vanished", marker=True)
    return folder, lambda: shutil.rmtree(folder)


def prepare_replaced_by_file():
    folder = make_target(root, "now a file", marker=True)

    def replace():
        shutil.rmtree(folder)
        with open(folder, "wb") as f:
            f.write(b"a file where the folder was")
    return folder, replace


def prepare_no_marker():
    return make_target(root, "没有标记", marker=False), lambda: None


def prepare_marker_folder():
    folder = make_target(root, "marker folder", marker=False)
    os.makedirs(os.path.join(folder, MARKER))
    return folder, lambda: None


def refusal_text(template, folder_shown, attributes):
    return (template.replace("%X", "%X" % attributes).replace("%s%s", folder_shown + MARKER)
            .replace("%s", folder_shown))


# name, preparation (gives the folder and what to do before Install), the
# refusal text (None: accepted).
CASES = [
    ("folder removed before Install", prepare_vanished, lambda shown: refusal_text(NOT_A_FOLDER, shown, INVALID_FILE_ATTRIBUTES)),
    # A file named with a trailing backslash does not resolve on Windows.
    ("folder replaced by a file", prepare_replaced_by_file, lambda shown: refusal_text(NOT_A_FOLDER, shown, INVALID_FILE_ATTRIBUTES)),
    ("folder without the marker", prepare_no_marker, lambda shown: refusal_text(NO_MARKER, shown, FILE_ATTRIBUTE_DIRECTORY)),
    ("marker is a folder", prepare_marker_folder, None),
]


def dialog_state(driver):
    return {"path": driver.text(IDC_PATH), "install": driver.text(IDOK),
            "enabled": [driver.enabled(c) for c in (IDC_BROWSE, IDC_SHORTCUT, IDOK, IDCANCEL)],
            "progress": driver.progress()[0], "checked": driver.checked()}


def refusal_case(prepare, want_text):
    def body(driver):
        folder, before_install = prepare()
        try:
            propose(driver, folder)
            driver.start(installer)
            shown = folder_text(folder)
            checks.equal(driver.text(IDC_PATH), shown, "proposal")
            before = dialog_state(driver)
            before_install()
            driver.click(IDOK)
            if want_text is None:
                box = driver.box()
                expect_box(box, SUCCESS_WITH_SHORTCUT, "information", what="success box")
                driver.answer(IDOK)
                checks.equal(tree(folder), {**expected_tree(files, marker=False)}, "files unpacked beside the marker folder")
            else:
                box = driver.box()
                expect_box(box, want_text(shown), "error", what="refusal box")
                driver.answer(IDOK)
                checks.equal(dialog_state(driver), before, "dialog after the refusal")
                # Refused again after a second press: nothing was left behind.
                driver.click(IDOK)
                expect_box(driver.box(), want_text(shown), "error", what="second refusal box")
                driver.answer(IDOK)
            driver.click(IDCANCEL)
            checks.equal(driver.watch(ENDING_MS)["how"], "ended", "Exit ends the installer without a question")
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")
            clear_desktop()
    return body


for name, prepare, want in CASES:
    run_case(name, refusal_case(prepare, want))
checks.finish()
