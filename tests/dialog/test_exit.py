"""Leaving the installer. During an install Exit asks first, with the worker
paused: No (a click, or Enter, since No is the default) lets the install go
on to a result identical to an uninterrupted one; Yes ends the installer
with 0 and nothing changes on disk after the answer. The question does not
wait for the file being written to be complete: a large item is written in
pieces, and the pause takes effect between two of them. Before an install,
after a success and after a failure, Exit, Esc, the close box and Alt+F4 end
it at once without a question.

An install that the test leaves is held from outside, so that it is certain
to be running when the click or key arrives, however slow the machine: the
file of one of its items is a named pipe that the test has open, and the
worker's write of that item waits in the full pipe until the test reads."""
import os
import shutil
import time

import checks
from dialog_session import *

# How long the paused install is watched for writes while the question is open.
PAUSE_WATCH_S = 0.4

root = fixture_root("exit")
# Random letters of a 16-letter alphabet: LZMA halves them but decodes slowly
# enough that the install takes a couple of seconds.
letters = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))
big_files = {"data/part%02d.bin" % i: os.urandom(1 << 20).translate(letters) for i in range(14)}
big_files[LAUNCHER] = b"MZ launcher\n" * 100
big, _ = make_installer(root, "big", big_files, options=("-mx=1",))
files = small_payload()
small, _ = make_installer(root, "small", files)
# One item far larger than a write piece: zeros, so the installer stays small
# and the block decodes quickly, while writing it takes a while.
HUGE_NAME = "data/huge.bin"
HUGE_SIZE = 512 << 20
huge_files = {HUGE_NAME: bytes(HUGE_SIZE), LAUNCHER: b"MZ launcher\n" * 100, "data/zz-after.txt": b"after\n" * 50}
huge, _ = make_installer(root, "huge", huge_files, options=("-mx=1", "-mmt=1"))


# The held item: not the first one, so the bar has moved when the write
# waits, and no larger than one write piece of the worker, so that once let
# go the worker writes and closes it before it next parks.
HELD_ITEM = "data/part01.bin"


def mtimes(folder):
    """Last-write times the worker gave the unpacked files."""
    return {name: os.stat(os.path.join(folder, *name.split("/"))).st_mtime_ns for name in tree(folder)
            if name != MARKER}


def install_until_question(driver, target, way="Exit"):
    """Starts the big install with one item held, asks to leave (Exit by
    default) while the worker waits in that item's write, lets it go once
    the question is open and returns the state at the question: files, bar
    and path field."""
    propose(driver, target)
    hold = WriteHold(target, HELD_ITEM)
    driver.start(big)
    # Found before the install: finding it takes many messages to a busy dialog.
    close_box = driver.ask("hit", HTCLOSE)
    started = time.monotonic()
    driver.click(IDOK)
    checks.ok(wait_until(hold.waiting, ENDING_MS), "the worker's write of %s did not begin", HELD_ITEM)
    checks.ok(wait_until(lambda: driver.progress()[0] > 0, ENDING_MS), "bar at 0 with the worker in the held item")
    leave(way, close_box)(driver)
    box = driver.box(INPUT_MS)
    print("question after %.2f s" % (time.monotonic() - started))
    expect_box(box, STOP_QUESTION, "question", buttons=(IDYES, IDNO), default=IDNO, what="stop question")
    hold.release()
    checks.ok(hold.settle(), "%s still open after the question; %d bytes read", HELD_ITEM, len(hold.data))
    state = (tree(target), driver.progress()[0], driver.text(IDC_PATH))
    checks.ok(0 < state[1] < 1024, "bar at the question: %d, want between the ends", state[1])
    time.sleep(PAUSE_WATCH_S)
    checks.equal((tree(target), driver.progress()[0], driver.text(IDC_PATH)), state,
                 "files, bar and path field while the question is open")
    checks.equal(driver.text(IDOK), INSTALLING_TEXT, "Install text while the question is open")
    return state


def reference_install(driver):
    target = make_target(root, "uninterrupted")
    propose(driver, target)
    driver.start(big)
    driver.click(IDOK)
    expect_box(driver.box(), SUCCESS_WITH_SHORTCUT, "information", what="success box")
    driver.answer(IDOK)
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")
    checks.equal(tree(target), expected_tree(big_files), "uninterrupted install")
    clear_desktop()
    return target


def go_on(press_no, way="Exit"):
    """The question answered No: the install goes on to its success, and the
    next box is that success (a close box or Alt+F4 must not ask twice)."""
    def body(driver):
        target = make_target(root, "go on %s %s" % (press_no.__name__, way))
        try:
            install_until_question(driver, target, way)
            press_no(driver)
            seen = driver.watch()
            checks.equal(seen["how"], "box", "the install goes on to its result")
            checks.equal(seen["backwards"], 0, "times the bar went back")
            expect_box(driver.box(), SUCCESS_WITH_SHORTCUT, "information", what="success box")
            driver.answer(IDOK)
            checks.equal(tree(target), tree(reference), "files against the uninterrupted install")
            checks.equal(mtimes(target), mtimes(reference), "file times against the uninterrupted install")
            driver.click(IDCANCEL)
            checks.equal(driver.watch(ENDING_MS)["how"], "ended", "Exit after the success ends without a question")
            checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")
            clear_desktop()
    return body


def click_no(driver):
    driver.answer(IDNO)


def enter_key(driver):
    # A real key press through the X server, once the box has the focus.
    driver.foreground()
    xdotool("key", "Return")
    driver.gone()


def stop(driver):
    target = make_target(root, "stopped")
    try:
        temp_before = temp_audio_files()
        at_question, _, _ = install_until_question(driver, target)
        driver.answer(IDYES)
        checks.equal(driver.exit_code(), 0, "exit code")
        checks.equal(temp_audio_files(), temp_before, "temporary audio library files after the end")
        checks.equal(tree(target), at_question, "files after Yes against the files at the question")
        checks.ok(len(at_question) > 1, "files written before the question: %d", len(at_question))
        checks.equal(os.listdir(desktop()), [], "desktop")
    finally:
        driver.ask("reg", "clear")


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


def huge_file_started(path):
    """The large item exists and is not complete yet."""
    return lambda: 0 < size_of(path) < HUGE_SIZE


def block_decoding(path):
    """Install pressed and nothing of the large item written yet."""
    return lambda: size_of(path) < 0


# The moments that matter for a stop: while the block is being decoded (the
# decoder reads through the gate), and while a large item is being written.
MOMENTS = [("while the block is decoded", block_decoding), ("in the middle of a large item", huge_file_started)]


def huge_case(moment, answer):
    """Exit at the given moment: the question comes with the large item still
    unfinished; No completes the install, Yes keeps the disk as at the answer."""
    def body(driver):
        target = make_target(root, "huge %s %d" % (moment.__name__, answer))
        big_path = os.path.join(target, *HUGE_NAME.split("/"))
        try:
            propose(driver, target)
            driver.start(huge)
            driver.click(IDC_SHORTCUT)
            driver.click(IDOK)
            reached = moment(big_path)
            wait_until(reached, ENDING_MS, 0.0005)
            checks.ok(reached(), "the moment came: large item at %d bytes", size_of(big_path))
            driver.click(IDCANCEL)
            expect_box(driver.box(), STOP_QUESTION, "question", buttons=(IDYES, IDNO), default=IDNO,
                       what="stop question")
            at_question = size_of(big_path)
            checks.ok(at_question < HUGE_SIZE, "large item at the question: %d bytes, want fewer than %d",
                      at_question, HUGE_SIZE)
            files_at_question = tree(target)
            time.sleep(PAUSE_WATCH_S)
            checks.equal(size_of(big_path), at_question, "large item while the question is open")
            driver.answer(answer)
            if answer == IDYES:
                checks.equal(driver.exit_code(), 0, "exit code")
                checks.equal(size_of(big_path), at_question, "large item after Yes")
                checks.equal(tree(target), files_at_question, "files after Yes against the files at the question")
            else:
                expect_box(driver.box(), SUCCESS_WITHOUT_SHORTCUT, "information", what="success box")
                driver.answer(IDOK)
                checks.equal(tree(target), expected_tree(huge_files), "files after No")
                driver.click(IDCANCEL)
                checks.equal(driver.exit_code(), 0, "exit code")
        finally:
            driver.ask("reg", "clear")
            driver.ask("kill")
            # Half a gigabyte per case: not kept once looked at.
            shutil.rmtree(target, ignore_errors=True)
    return body


def leave(way, close_box=None):
    def press(driver):
        if way == "Exit":
            driver.click(IDCANCEL)
        elif way == "Esc":
            print("foreground after %d ms" % driver.foreground())
            xdotool("key", "Escape")
        elif way == "close box":
            # Released only once the press has reached the dialog, which
            # tracks the close box with the mouse captured.
            x, y = close_box or driver.ask("hit", HTCLOSE)
            point_at(x, y)
            xdotool("mousedown", "1")
            print("capture after %d ms" % driver.captured())
            xdotool("mouseup", "1")
        elif way == "Alt+F4":
            print("foreground after %d ms" % driver.foreground())
            xdotool("key", "alt+F4")
    return press


def before_install(driver, target):
    pass


def after_success(driver, target):
    driver.click(IDOK)
    expect_box(driver.box(), SUCCESS_WITH_SHORTCUT, "information", what="success box")
    driver.answer(IDOK)


def after_failure(driver, target):
    os.remove(os.path.join(target, MARKER))
    os.makedirs(os.path.join(target, LAUNCHER), exist_ok=True)
    with open(os.path.join(target, MARKER), "wb") as f:
        f.write(b"marker")
    # The launcher's name is taken by a folder: creating the file fails.
    driver.click(IDOK)
    box = driver.box()
    checks.ok(box["text"].startswith("汉化补丁安装出错: 9,"), "failure box text %r", box["text"])
    driver.answer(IDOK)


OUTCOMES = [("before any install", before_install), ("after success", after_success),
            ("after failure", after_failure)]
WAYS = ["Exit", "Esc", "close box", "Alt+F4"]


def leave_case(prepare, way):
    def body(driver):
        target = make_target(root, "leave %s %s" % (prepare.__name__, way))
        try:
            propose(driver, target)
            temp_before = temp_audio_files()
            driver.start(small)
            prepare(driver, target)
            leave(way)(driver)
            checks.equal(driver.watch(ENDING_MS)["how"], "ended", "the installer ends without a box")
            checks.equal(driver.exit_code(), 0, "exit code")
            checks.equal(temp_audio_files(), temp_before, "temporary audio library files after the end")
        finally:
            driver.ask("reg", "clear")
            clear_desktop()
    return body


reference = None


def make_reference(driver):
    global reference
    reference = reference_install(driver)


run_case("uninterrupted install", make_reference)
run_case("Exit, answered No", go_on(click_no))
run_case("Exit, answered by Enter", go_on(enter_key))
run_case("Exit, answered Yes", stop)
# Esc too: Install, which has the focus after the click, is disabled for the
# install; without a control with the focus the dialog would not see the key.
for way in ("Esc", "close box", "Alt+F4"):
    run_case("%s during the install, answered No" % way, go_on(click_no, way))
for moment_name, moment in MOMENTS:
    for answer_name, answer in (("No", IDNO), ("Yes", IDYES)):
        run_case("Exit %s, answered %s" % (moment_name, answer_name), huge_case(moment, answer))
for outcome, prepare in OUTCOMES:
    for way in WAYS:
        run_case("%s, %s" % (outcome, way), leave_case(prepare, way))
checks.finish()
