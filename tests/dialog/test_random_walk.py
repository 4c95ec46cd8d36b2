"""Random walks through the real dialog, as a restless user would make them:
Install, Browse with a pick or a cancel, Exit, Esc, Enter, Tab, Alt+F4,
WM_CLOSE, the mnemonics, the check box, real mouse presses on disabled
controls and on the close box, drags off the screen, and every message box
answered with one of its own buttons, Enter, or (for a box with OK) Esc or
Alt+F4; over a small payload, a long one (held in the write of one item, so
that it is running for as long as the walk wants), a download cut short and
a corrupt one.

Each walk comes from its number: what the installer is, which folder the
game's registry value proposes, and a list of random numbers, each choosing
one of the actions that the dialog's state at that point allows. After each
action the walk waits until its effect shows, so a walk goes the same way on
any machine. Checked during a walk: every box is one of the product's own;
Browse, the check box and Install are disabled exactly while an install
runs. Checked after it: the installer ended with 0, nothing was written
outside the folders installed into (the desktop holds the shortcut only
after a ticked success), the temporary audio library is gone, a success
left the payload's tree and a link to the launcher, and an install stopped
by Yes left files each absent, complete or (one) cut short. A failing walk
is shrunk to the fewest actions that still fail, and printed as a replay.

WALK_COUNT walks (default 24) from number WALK_FIRST on (default 1);
WALK_REPLAY="WALK:N,N,..." runs one walk again with the given numbers."""
import os
import random
import re
import shutil
import time

import checks
from dialog_session import *

WALK_COUNT = int(os.environ.get("WALK_COUNT", "24"))
WALK_FIRST = int(os.environ.get("WALK_FIRST", "1"))
WALK_REPLAY = os.environ.get("WALK_REPLAY", "")
# Actions per walk, fewest and most.
WALK_ACTIONS = (5, 40)
# Walks a shrink may replay (WALK_SHRINK_RUNS).
SHRINK_RUNS = int(os.environ.get("WALK_SHRINK_RUNS", "12"))

IDC_LABEL = -1
ESC, RETURN, TAB, SPACE = "Escape", "Return", "Tab", "space"
# The Install text with its mnemonic, the Browse and Exit mnemonics.
MNEMONIC_INSTALL, MNEMONIC_BROWSE, MNEMONIC_EXIT = "alt+s", "alt+c", "alt+x"
BS_DEFPUSHBUTTON = 1
WM_CLOSE = 0x10
# The deep folder's text, in units: the launcher's path passes MAX_PATH.
DEEP_UNITS = 250
# The virtual desktop, where the X pointer can reach a window, and how far
# from its edges presses land and drags end: under Wine a press on the
# desktop's outermost pixels does not reach the window there.
SCREEN = (1024, 768)
EDGE = 8
# Half the size of the area in which a second press makes a double click
# (SM_CXDOUBLECLK is 4), with room to spare.
DOUBLE_CLICK_PIXELS = 4
# A press that no move loop follows within this long is pressed again, so
# many times at most.
PRESS_SHOWS_MS = 5000
PRESS_ATTEMPTS = 3


def on_screen(x, y):
    return EDGE <= x < SCREEN[0] - EDGE and EDGE <= y < SCREEN[1] - EDGE


def product_text(pattern):
    """A box text with its wsprintfW fields as a regular expression."""
    parts = re.split(r"(%d|%X|%s)", pattern)
    fields = {"%d": r"-?\d+", "%X": r"[0-9A-F]+", "%s": r".*"}
    return re.compile("".join(fields.get(p, re.escape(p)) for p in parts), re.S)


PRODUCT_TEXTS = [product_text(t) for t in (SUCCESS_WITH_SHORTCUT, SUCCESS_WITHOUT_SHORTCUT, FAILURE, SIZE_ERROR,
                                           STOP_QUESTION, NOT_A_FOLDER, NO_MARKER)]

root = fixture_root("walk")
letters = bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))
SMALL = small_payload()
# The long payload: its second item is held (a named pipe in each target
# folder that the walk has open), no larger than one write piece.
HELD_ITEM = "data/part01.bin"
LONG = {"data/part%02d.bin" % i: random.Random(i).randbytes(1 << 18).translate(letters) for i in range(4)}
LONG[LAUNCHER] = b"MZ launcher\n" * 100
CORRUPT = {LAUNCHER: b"L" * 5000, "big.bin": bytes(range(256)) * 400}
installers = {
    "small": make_installer(root, "small", SMALL)[0],
    "long": make_installer(root, "long", LONG, options=("-mx=1",))[0],
    "cut short": None,
    "corrupt": make_installer(root, "corrupt", CORRUPT, method="-m0=Copy", size_check=False)[0],
}
PAYLOADS = {"small": SMALL, "long": LONG, "cut short": SMALL, "corrupt": CORRUPT}


def cut_short():
    """The small installer with its last bytes missing, as a download cut short."""
    path = os.path.join(root, "cut-short.exe")
    with open(installers["small"], "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:len(data) - 1000])
    return path


installers["cut short"] = cut_short()
corrupt_at = None
with open(installers["corrupt"], "r+b") as f:
    data = f.read()
    corrupt_at = data.index(bytes(range(256)) * 4) + 1000
    f.seek(corrupt_at)
    f.write(bytes([data[corrupt_at] ^ 0xFF]))


class Walk:
    """One walk's fixture and what it saw."""

    def __init__(self, walk_number, numbers=None, payload=None, proposal=None):
        rng = random.Random(walk_number)
        self.index = walk_number
        self.payload = rng.choice(["small", "small", "long", "long", "cut short", "corrupt"])
        self.proposal = rng.choice(["game", "game", "odd spelling", "no marker", "missing", "deep", "none"])
        self.payload, self.proposal = payload or self.payload, proposal or self.proposal
        count = rng.randint(*WALK_ACTIONS)
        self.numbers = numbers if numbers is not None else [rng.getrandbits(16) for _ in range(count)]
        self.folder = os.path.join(root, "walk %d" % walk_number)
        if os.path.exists(self.folder):
            shutil.rmtree(self.folder)
        self.game = make_target(self.folder, "游戏 Game")
        self.no_marker = make_target(self.folder, "no marker", marker=False)
        # Deep enough that the link needs the launcher's short path.
        self.deep = make_target(self.folder, os.path.relpath(deep_folder(self.folder, DEEP_UNITS, "深 deep"),
                                                             self.folder))
        # The folders a pick or a proposal can name: Windows text -> Unix path.
        self.folders = {folder_text(p): p for p in (self.game, self.no_marker, self.deep)}
        odd = wine_path(self.game).replace("\\", "/") + "//"
        self.folders[odd + "\\"] = self.game
        self.proposed = {"game": folder_text(self.game), "odd spelling": odd, "no marker": folder_text(self.no_marker),
                         "missing": folder_text(self.game) + "missing\\", "deep": folder_text(self.deep),
                         "none": None}[self.proposal]
        self.holds = {}
        if self.payload == "long":
            for target in (self.game, self.deep):
                self.holds[target] = WriteHold(target, HELD_ITEM)
        self.installed = []     # (Unix folder, ticked) of each install started
        self.outcome = {}       # Unix folder -> "success", "failure", "stopped"
        self.log = []

    def describe(self):
        return "walk %d: %s payload, proposal %s; replay WALK_REPLAY=%d:%s" % (
            self.index, self.payload, self.proposal, self.index, ",".join(str(n) for n in self.numbers))


def state(driver):
    """What the dialog shows now: whether the installer runs, the open
    window it owns (text of a box, "picker", or None), the Install text."""
    if driver.ask("running")[0] != "1":
        return ("ended", None, None)
    try:
        shown = driver.ask("top")
        top = shown[1] if shown[0] == "box" else "picker" if shown[0] == "picker" else None
        return ("running", top, driver.text(IDOK))
    except DriverError:
        # The dialog has gone and the process is on its way out.
        return ("ending", None, None)


def outcome_of(text):
    """"success" or "failure" for the box that ends an install, else None."""
    if text in (SUCCESS_WITH_SHORTCUT, SUCCESS_WITHOUT_SHORTCUT):
        return "success"
    if text and PRODUCT_TEXTS[2].fullmatch(text):
        return "failure"
    return None


def controls_agree(driver):
    """Browse, the check box and Install enabled exactly when the Install
    text is the idle one; None when they agree, else what was seen."""
    text = driver.text(IDOK)
    enabled = [driver.enabled(c) for c in (IDC_BROWSE, IDC_SHORTCUT, IDOK)]
    want = [text == INSTALL_TEXT] * 3
    return None if enabled == want and driver.enabled(IDCANCEL) else (text, enabled, driver.enabled(IDCANCEL))


class Walker:
    def __init__(self, driver, walk):
        self.driver, self.walk = driver, walk
        self.released = set()
        self.success_seen = False
        self.last_press = None

    def waiting_hold(self):
        return any(hold.waiting() for target, hold in self.walk.holds.items() if target not in self.released)

    def settled(self, before):
        """The effect of the last action has shown: the state differs from
        before and is one that lasts until the next input."""
        now = state(self.driver)
        if before is not None and now == before:
            return None
        alive, top, install = now
        if alive == "ending":
            return None
        if alive == "ended" or top is not None:
            return now
        # A box or picker hides before its loop ends and gives the dialog
        # back its input: until then a press or a key on it is lost.
        if not self.driver.enabled(0):
            return None
        # "Done" shows before the success box opens, and lasts once it closed.
        if install == INSTALL_TEXT or (install == DONE_TEXT and self.success_seen):
            return now
        # An install runs: it lasts while the worker waits in a held write.
        return now if self.waiting_hold() else None

    def settle(self, before, what):
        now = wait_until(lambda: self.settled(before), ENDING_MS)
        if not now:
            raise DriverError("after %s nothing lasting showed (before: %r, now: %r)" % (
                what, before, state(self.driver)))
        alive, top, install = now
        if top is not None and top != "picker":
            self.check_box()
        elif alive == "running" and top is None:
            disagreement = []
            agreed = wait_until(lambda: not disagreement.append(controls_agree(self.driver)) and
                                disagreement[-1] is None, INPUT_MS)
            checks.ok(agreed, "%s: Install text, Browse/box/Install enabled, Exit enabled: %r", what, disagreement[-1])
        return now

    def check_box(self):
        box = self.driver.box()
        checks.equal(box["caption"], BOX_CAPTION, "box caption")
        checks.ok(any(p.fullmatch(box["text"]) for p in PRODUCT_TEXTS), "box text %r is none of the product's",
                  box["text"])
        if outcome_of(box["text"]) == "success":
            self.success_seen = True
        if box["text"] == STOP_QUESTION:
            # Let the held write go, as the worker must reach a gate.
            self.release_all()
        return box

    def release_all(self):
        for target, hold in self.walk.holds.items():
            if target not in self.released:
                hold.release()
                self.released.add(target)

    # Input ---------------------------------------------------------------
    def key(self, keys):
        self.driver.foreground()
        xdotool("key", keys)

    def centre(self, control):
        """The middle of the part of the control on the screen (clear of its
        edges), or None when none is."""
        left, top, right, bottom = self.driver.rect(control)
        left, top = max(left, EDGE), max(top, EDGE)
        right, bottom = min(right, SCREEN[0] - EDGE), min(bottom, SCREEN[1] - EDGE)
        if right - left < 2 or bottom - top < 2:
            return None
        return (left + right) // 2, (top + bottom) // 2

    def apart(self, point):
        """The point, or one beside it when the last press was there: two
        presses close together in place (and, who knows, in time) make a
        double click, which the dialog does not turn into a move. Which one
        is decided by place alone, so the walk does the same on any machine."""
        last = self.last_press
        if last and abs(point[0] - last[0]) <= DOUBLE_CLICK_PIXELS and abs(point[1] - last[1]) <= DOUBLE_CLICK_PIXELS:
            point = (point[0] + 3 * DOUBLE_CLICK_PIXELS if point[0] < SCREEN[0] // 2 else
                     point[0] - 3 * DOUBLE_CLICK_PIXELS, point[1])
        self.last_press = point
        return point

    def press(self, point, to=None):
        """A real press at point (a drag to another point when given): the
        dialog turns a press on its surface or a disabled control into the
        window's move loop, which the walk waits to begin and to end. The
        pointer comes from a point beside it: a pointer that has not moved
        since the window appeared under it does not give the window the press,
        and a window not yet in the foreground takes the press as activation."""
        for attempt in range(PRESS_ATTEMPTS):
            point = self.apart(point)
            self.driver.foreground()
            point_at(point[0] + 1, point[1] + 1)
            point_at(*point)
            xdotool("mousedown", "1")
            try:
                self.driver.ask("moving", PRESS_SHOWS_MS, 1, timeout=PRESS_SHOWS_MS / 1000 + 30)
                break
            except DriverError:
                # Seen at the first press of a run on a busy machine: the
                # press is lost. Up again (a late move loop ends there, having
                # moved nothing) and a press beside it.
                xdotool("mouseup", "1")
                self.driver.moving(False)
                self.walk.log.append("(press lost, again)")
        else:
            raise DriverError("no move loop after %d presses at %r" % (PRESS_ATTEMPTS, point))
        # The button goes up whatever happens: one left down on the X server
        # would take every later press of the run.
        try:
            if to:
                x, y = point
                for step in range(1, 5):
                    point_at(x + (to[0] - x) * step // 4, y + (to[1] - y) * step // 4)
        finally:
            xdotool("mouseup", "1")
        self.driver.moving(False)

    # Actions -------------------------------------------------------------

    def dialog_actions(self, install):
        """(name, function) of what the user can do in the dialog now."""
        d = self.driver
        actions = []
        enabled = {c: d.enabled(c) for c in (IDC_BROWSE, IDC_SHORTCUT, IDOK)}
        focus = int(d.ask("focus")[0])
        if enabled[IDOK]:
            actions += [("install by click", lambda: self.install("click")),
                        ("install by Alt+S", lambda: self.install(MNEMONIC_INSTALL))]
        if enabled[IDC_BROWSE]:
            actions += [("browse by click", lambda: self.browse(lambda: d.click(IDC_BROWSE))),
                        ("browse by Alt+C", lambda: self.browse(lambda: self.key(MNEMONIC_BROWSE)))]
        # Enter presses the default push button (Install, or the push button
        # that has the focus), whose effect the walk sees whatever it is.
        defaults = [c for c in (IDOK, IDCANCEL, IDC_BROWSE)
                    if int(d.ask("window", c)[5], 16) & 0xF == BS_DEFPUSHBUTTON and enabled.get(c, True)]
        if defaults or enabled[IDOK]:
            actions.append(("Enter", lambda: self.key(RETURN)))
        actions += [("exit by click", lambda: self.leave(lambda: d.click(IDCANCEL))),
                    ("exit by Esc", lambda: self.leave(lambda: self.exit_key(ESC))),
                    ("exit by Alt+X", lambda: self.leave(lambda: self.exit_key(MNEMONIC_EXIT))),
                    ("exit by Alt+F4", lambda: self.leave(lambda: self.exit_key("alt+F4"))),
                    ("exit by WM_CLOSE", lambda: self.leave(lambda: d.ask("post", WM_CLOSE, 0, 0)))]
        actions.append(("exit by the close box", lambda: self.leave(self.click_close_box)))
        tab_stops = [c for c in (IDC_BROWSE, IDC_SHORTCUT, IDOK) if enabled[c]] + [IDCANCEL]
        if len(tab_stops) > 1:
            actions += [("Tab", lambda: self.tab(TAB, focus)), ("Shift+Tab", lambda: self.tab("shift+Tab", focus))]
        if enabled[IDC_SHORTCUT]:
            actions.append(("check box by click", lambda: self.toggle(lambda: d.click(IDC_SHORTCUT))))
            if focus == IDC_SHORTCUT:
                actions.append(("check box by Space", lambda: self.toggle(lambda: self.key(SPACE))))
        for control in (IDC_BROWSE, IDC_SHORTCUT, IDOK):
            point = self.centre(control)
            if not enabled[control] and point:
                actions.append(("mouse press on disabled %d" % control, lambda p=point: self.press(p)))
        picture = self.centre(IDC_PICTURE)
        if picture:
            for edge, to in (("the left", (2 * EDGE, picture[1])), ("the top", (picture[0], 2 * EDGE)),
                             ("the corner", (SCREEN[0] - 2 * EDGE, SCREEN[1] - 2 * EDGE))):
                actions.append(("drag off " + edge, lambda to=to: self.press(picture, to)))
        if install == INSTALLING_TEXT and self.waiting_hold():
            actions.append(("let the held write go", self.release_all))
        return actions

    def exit_key(self, keys):
        """A key that leaves, typed again when nothing shows of it: seen once
        in thousands of walks, a key was lost on its way. Again is harmless:
        a second one reaches the stop question, which has no Cancel and takes
        neither Esc nor Alt+F4 nor Alt+X, or an installer that has ended."""
        before = state(self.driver)
        for attempt in range(PRESS_ATTEMPTS):
            self.key(keys)
            if wait_until(lambda: state(self.driver) != before, PRESS_SHOWS_MS):
                return
            self.walk.log.append("(key lost, again)")

    def click_close_box(self):
        """A real click on the caption's close box; a close by WM_CLOSE when
        a drag has put it off the screen."""
        x, y = [int(v) for v in self.driver.ask("hit", HTCLOSE)]
        if not on_screen(x, y):
            self.walk.log.append("(off the screen: WM_CLOSE)")
            self.driver.ask("post", WM_CLOSE, 0, 0)
            return
        x, y = self.apart((x, y))
        self.driver.foreground()
        point_at(x + 1, y + 1)
        point_at(x, y)
        xdotool("click", "1")

    def install(self, how):
        if how == "click":
            self.driver.click(IDOK)
        else:
            self.key(how)

    def browse(self, open_picker):
        open_picker()

    def leave(self, do):
        do()

    def tab(self, keys, focus):
        self.key(keys)
        if not wait_until(lambda: int(self.driver.ask("focus")[0]) != focus, INPUT_MS):
            raise DriverError("%s left the focus on %d" % (keys, focus))
        return "quiet"

    def toggle(self, do):
        was = self.driver.checked()
        do()
        if not wait_until(lambda: self.driver.checked() != was, INPUT_MS):
            raise DriverError("the check box stayed %d" % was)
        return "quiet"

    def box_actions(self, box):
        d = self.driver
        actions = [("answer %d" % b, lambda b=b: d.answer(b)) for b in box["buttons"]]
        actions.append(("answer by Enter", lambda: (self.key(RETURN), d.gone())))
        if box["buttons"] == [IDOK]:
            actions += [("answer by Esc", lambda: (self.key(ESC), d.gone())),
                        ("answer by Alt+F4", lambda: (self.key("alt+F4"), d.gone()))]
        return actions

    def picker_actions(self):
        d = self.driver
        # The picker becomes the window the commands work on again.
        d.ask("picker")
        actions = [("pick %s" % text, lambda text=text: d.ask("pick", text.rstrip("\\")))
                   for text in sorted(set(folder_text(p) for p in self.walk.folders.values()))]
        actions.append(("cancel the picker", lambda: d.ask("pickcancel")))
        return actions

    def step(self, number, before):
        alive, top, install = before
        if top == "picker":
            actions = self.picker_actions()
        elif top is not None:
            actions = self.box_actions(self.driver.box())
        else:
            actions = self.dialog_actions(install)
        if isinstance(number, str):
            # A walk of named actions: the one named must be there.
            named = [a for a in actions if a[0] == number]
            if not named:
                raise DriverError("no action %r among %r" % (number, [a[0] for a in actions]))
            name, act = named[0]
        else:
            # Leaving ends the walk: one number in five may choose it.
            leaving = [a for a in actions if a[0].startswith("exit")]
            staying = [a for a in actions if not a[0].startswith("exit")]
            choice = leaving if leaving and (number % 5 == 0 or not staying) else staying or actions
            name, act = choice[(number // 5) % len(choice)]
        self.walk.log.append(name)
        if top == STOP_QUESTION and name == "answer %d" % IDYES:
            self.stopped()
        field, ticked = (self.driver.text(IDC_PATH), self.driver.checked()) if top is None else (None, None)
        # Actions whose effect waits for itself leave the state as it was.
        quiet = act() == "quiet" or name.startswith(("mouse press", "drag"))
        now = self.settle(None if quiet else before, name)
        # Whatever the input was, an install began when the idle Install
        # text gave way to another one or to the outcome's box.
        if top is None and install == INSTALL_TEXT and (now[2] in (INSTALLING_TEXT, DONE_TEXT) or outcome_of(now[1])):
            self.walk.installed.append((self.walk.folders.get(field), ticked))
            self.walk.log.append("(install into %s, box %d)" % (field, ticked))
        self.note(now)
        return now

    def note(self, now):
        """The outcome that a box shows, for the folder installed into last."""
        outcome = outcome_of(now[1])
        if outcome and self.walk.installed:
            self.walk.outcome[self.walk.installed[-1][0]] = outcome

    def stopped(self):
        """Yes to the question: the install being made ends where it is."""
        folder = self.walk.installed[-1][0] if self.walk.installed else None
        if self.walk.outcome.get(folder) != "success":
            self.walk.outcome[folder] = "stopped"

    def finish(self):
        """Ends the installer from whatever state the walk left: answers a box
        (Yes to the question), cancels a picker, lets a held install end, then
        Exit."""
        for _ in range(8):
            now = self.settle(None, "the walk's last action")
            self.note(now)
            alive, top, install = now
            if alive == "ended":
                return
            self.walk.log.append("(end)")
            if top == "picker":
                self.driver.ask("picker")
                self.driver.ask("pickcancel")
            elif top == STOP_QUESTION:
                self.stopped()
                self.driver.box()
                self.driver.answer(IDYES)
            elif top is not None:
                self.driver.box()
                self.driver.answer(IDOK)
            elif install == INSTALLING_TEXT:
                self.release_all()
            else:
                self.driver.click(IDCANCEL)
            self.settle(now, "the walk's end")
        raise DriverError("the installer did not end")


def file_states(target, payload):
    """Each payload file under target: absent, complete, cut short or other."""
    found = {}
    for name, data in payload.items():
        path = os.path.join(target, *name.split("/"))
        if not os.path.exists(path):
            found[name] = "absent"
            continue
        with open(path, "rb") as f:
            on_disk = f.read()
        found[name] = "complete" if on_disk == data else "cut short" if data.startswith(on_disk) else "other"
    return found


def check_after(driver, walk, before_files, audio_before):
    checks.equal(driver.exit_code(), 0, "exit code")
    for target, hold in walk.holds.items():
        if hold.reader:
            checks.ok(hold.settle(), "the worker still has %s open", hold.path)
        else:
            os.close(hold.fd)
            hold.fd = None
    # Another installer's copy may go meanwhile; none of this one's may stay.
    checks.equal(sorted(set(temp_audio_files()) - set(audio_before)), [], "temporary audio libraries left")
    payload = PAYLOADS[walk.payload]
    after_files = tree(walk.folder)
    installed = {folder for folder, _ in walk.installed if folder}
    for relative in sorted(set(before_files) | set(after_files)):
        path = os.path.join(walk.folder, *relative.split("/"))
        if not any(path.startswith(folder + os.sep) for folder in installed):
            checks.ok(before_files.get(relative) == after_files.get(relative) or before_files.get(relative) == "pipe",
                      "%s changed outside the folders installed into", relative)
    link = os.path.join(desktop(), SHORTCUT)
    want_link = False
    for folder in installed:
        outcome = walk.outcome.get(folder)
        states = file_states(folder, payload)
        strays = set(tree(folder)) - set(payload) - {MARKER}
        checks.equal(sorted(strays), [], "files in %s that are no payload's" % folder)
        if outcome == "success" and walk.installed[-1][0] == folder:
            checks.equal(states, {name: "complete" for name in payload}, "files after the success in %s" % folder)
            ticked = walk.installed[-1][1]
            want_link = ticked == 1
        elif outcome == "stopped":
            cut = [name for name, s in states.items() if s == "cut short"]
            checks.ok(all(s in ("absent", "complete", "cut short") for s in states.values()) and len(cut) <= 1,
                      "files after Yes to the question: %r", states)
    checks.equal(os.listdir(desktop()), [SHORTCUT] if want_link else [], "desktop")
    if want_link and os.path.exists(link):
        code, fields = lnkinfo(link)
        local = fields.get("Local path", "")
        launcher = wine_path(os.path.join(walk.installed[-1][0], LAUNCHER))
        checks.equal(driver.ask("same", local, launcher)[0], "1", "the link's target %r is the launcher" % local)


def run_walk(walk):
    """Runs the walk with a driver of its own; True when every check held."""
    failed = checks.failures()
    clear_desktop()
    driver = Driver()
    try:
        driver.ask("reg", "clear")
        if walk.proposed:
            driver.ask("reg", "value", 1, REG_SZ, registry_text(walk.proposed))
        audio_before = temp_audio_files()
        before_files = tree(walk.folder)
        driver.start(installers[walk.payload])
        walker = Walker(driver, walk)
        now = walker.settle(None, "the start")
        # A press on the picture first, made again until it shows: the first
        # input a new installer's window gets on a busy machine was seen lost
        # (a key, a press) about once in a thousand walks, and the press,
        # which changes nothing, is the one input that may safely come twice.
        picture = walker.centre(IDC_PICTURE)
        if picture:
            walker.press(picture)
        for number in walk.numbers:
            if now[0] == "ended":
                break
            now = walker.step(number, now)
        walker.finish()
        check_after(driver, walk, before_files, audio_before)
    except DriverError as error:
        checks.ok(False, "driver: %s", error)
    finally:
        for hold in walk.holds.values():
            if not hold.reader and hold.fd is not None:
                hold.release()
        driver.ask("reg", "clear") if driver.process.poll() is None else None
        driver.close()
        clear_desktop()
    print("actions: %s" % "; ".join(walk.log))
    return checks.failures() == failed


def shrink(walk_number, numbers):
    """The fewest of the numbers (in order) that still fail the walk."""
    runs = 0
    chunk = max(1, len(numbers) // 2)
    while chunk >= 1 and runs < SHRINK_RUNS:
        at, shrunk = 0, False
        while at < len(numbers) and runs < SHRINK_RUNS:
            trial = numbers[:at] + numbers[at + chunk:]
            runs += 1
            with checks.trial():
                failed = not run_walk(Walk(walk_number, trial))
            if failed:
                numbers, shrunk = trial, True
            else:
                at += chunk
        if not shrunk:
            chunk //= 2
    return numbers


def walk_case(walk_number, numbers=None):
    walk = Walk(walk_number, numbers)
    with checks.case(walk.describe()):
        if not run_walk(walk):
            shrunk = shrink(walk_number, walk.numbers)
            print("FAILING WALK shrunk to %d actions: WALK_REPLAY=%d:%s" % (
                len(shrunk), walk_number, ",".join(str(n) for n in shrunk)))
    if os.path.exists(walk.folder):
        shutil.rmtree(walk.folder)


# Walks of named actions: the shape that once hung (the window dragged off
# the screen, then a close after a success), off each edge and during an
# install too.
SHAPES = [
    ("dragged off the top, close after a success", "small",
     ["drag off the top", "install by click", "answer %d" % IDOK, "exit by the close box"]),
    ("dragged off the left after a success, Alt+F4", "small",
     ["install by click", "answer %d" % IDOK, "drag off the left", "exit by Alt+F4"]),
    ("dragged off the left after a success, the close box", "small",
     ["install by click", "answer %d" % IDOK, "drag off the left", "exit by the close box"]),
    ("dragged off the corner after a success, WM_CLOSE", "small",
     ["install by click", "answer by Enter", "drag off the corner", "exit by WM_CLOSE"]),
    ("dragged during a long install, close after its success", "long",
     ["install by click", "drag off the top", "let the held write go", "answer %d" % IDOK, "drag off the left",
      "exit by the close box"]),
    ("dragged during a long install, Exit, Yes", "long",
     ["install by click", "drag off the left", "exit by click", "answer %d" % IDYES]),
    # The launcher's path there passes MAX_PATH: the link takes its short one.
    ("a success in the deep folder", "small", ["install by click", "answer %d" % IDOK, "exit by click"], "deep"),
]


def shape_case(index, name, payload, actions, proposal="game"):
    walk = Walk(10 ** 6 + index, actions, payload=payload, proposal=proposal)
    with checks.case(name):
        run_walk(walk)
    if os.path.exists(walk.folder):
        shutil.rmtree(walk.folder)


if WALK_REPLAY:
    walk_number, _, numbers = WALK_REPLAY.partition(":")
    walk_case(int(walk_number), [int(n) for n in numbers.split(",") if n] if numbers else None)
else:
    for index, shape in enumerate(SHAPES):
        shape_case(index, *shape)
    for walk_number in range(WALK_FIRST, WALK_FIRST + WALK_COUNT):
        walk_case(walk_number)
checks.finish()
