"""An installer file of the wrong length: the size-error text with the length
stored in it, then the installer ends with 0 without a question; nothing is
written and the bar never moves."""
import os

import checks
from dialog_session import *


root = fixture_root("size-error")
files = small_payload()
installer, size = make_installer(root, "setup", files)


def grown(extra):
    """A copy of the installer with bytes appended, as a damaged download might have."""
    path = os.path.join(root, "grown by %d.exe" % len(extra))
    with open(installer, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data + extra)
    return path


def truncated(missing):
    path = os.path.join(root, "short by %d.exe" % missing)
    with open(installer, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:-missing])
    return path


# name, the damaged file.
CASES = [
    ("one byte appended", lambda: grown(b"\0")),
    ("a block appended", lambda: grown(b"\xff" * 4096)),
    ("last byte cut off", lambda: truncated(1)),
]


def size_case(make):
    def body(driver):
        exe = make()
        target = make_target(root, "target of " + os.path.basename(exe))
        try:
            propose(driver, target)
            temp_before = temp_audio_files()
            driver.start(exe)
            driver.click(IDOK)
            seen = driver.watch()
            checks.equal(seen["how"], "box", "a box opens")
            checks.equal((seen["highest"], seen["changes"]), (0, 0), "highest bar position and path changes seen")
            box = driver.box()
            expect_box(box, SIZE_ERROR % size, "error", what="size error box")
            checks.equal(driver.progress()[0], 0, "bar at the box")
            checks.equal(driver.text(IDC_PATH), folder_text(target), "path field at the box")
            driver.answer(IDOK)
            checks.equal(driver.watch(ENDING_MS)["how"], "ended", "the installer ends after the box, with no question")
            checks.equal(driver.exit_code(), 0, "exit code")
            checks.equal(temp_audio_files(), temp_before, "temporary audio library files after the end")
            checks.equal(tree(target), expected_tree({}), "target folder (marker only)")
            checks.equal(os.listdir(desktop()), [], "desktop")
        finally:
            driver.ask("reg", "clear")
    return body


def size_error_under_question(answer):
    """Install and Exit queued together: the worker posts its size error at
    once, so it usually arrives while the stop question is open, or the
    question comes while the worker is paused before its check. However they
    meet, the installer ends with 0 and never waits for a paused worker."""
    def body(driver):
        exe = grown(b"\0")
        target = make_target(root, "target under question")
        try:
            propose(driver, target)
            driver.start(exe)
            driver.ask("post", WM_COMMAND, IDOK, 0, WM_COMMAND, IDCANCEL, 0)
            seen = []
            while True:
                try:
                    box = driver.box(ENDING_MS)
                except DriverError as error:
                    checks.ok("ended" in str(error), "the installer ends instead of waiting: %s", error)
                    break
                seen.append(box["text"])
                if box["text"] == STOP_QUESTION:
                    driver.answer(answer)
                else:
                    checks.equal(box["text"], SIZE_ERROR % size, "the box that is not the question")
                    driver.answer(IDOK)
            checks.ok(seen.count(STOP_QUESTION) <= 1 and seen.count(SIZE_ERROR % size) <= 1,
                      "boxes seen: %r", seen)
            checks.equal(driver.exit_code(), 0, "exit code")
            checks.equal(tree(target), expected_tree({}), "target folder (marker only)")
        finally:
            driver.ask("reg", "clear")
    return body


for name, make in CASES:
    run_case(name, size_case(make))
# The meeting depends on timing: a few tries for each answer.
for attempt in range(3):
    for answer, word in ((IDNO, "No"), (IDYES, "Yes")):
        run_case("size error and stop question, answered %s (%d)" % (word, attempt + 1),
                 size_error_under_question(answer))
checks.finish()
