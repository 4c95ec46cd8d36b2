"""Everything the user sees on stderr: lines, refusals, warnings, notes, and
the long steps with their progress."""
import sys
import time
import unicodedata

PROGRAM = "make-installer"

# On a terminal a long step shows a live percentage at the end of its line;
# elsewhere (a pipe, a log) it is one plain line when it starts and one with
# its outcome and time when it ends.
TERMINAL = sys.stderr.isatty()
# The step in progress: [text, start time, percentage shown], or None.
g_step = None


def shown(text):
    """A path or name as it can be printed on one line: bytes that are not
    UTF-8 and control characters appear escaped (\xff, \x01, \u2028)."""
    out = []
    for c in str(text):
        code = ord(c)
        if 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif unicodedata.category(c) in ("Cc", "Cs", "Zl", "Zp"):
            out.append(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
        else:
            out.append(c)
    return "".join(out)


def end_step_line():
    """Ends a step's line left open on a terminal, before anything else is
    written there."""
    if TERMINAL and g_step is not None and g_step[2] >= 0:
        sys.stderr.write("\n")
        sys.stderr.flush()
        g_step[2] = -1


def say(line):
    """One line on stderr, after ending a step's line left open on a terminal."""
    end_step_line()
    print(line, file=sys.stderr, flush=True)


def refuse(path, reason):
    """Ends the run with one line naming the file and the reason. Temporary
    files go with the unwinding; the installer is only ever written whole."""
    say(f"{PROGRAM}: {shown(path)}: {reason}")
    sys.exit(1)


def warn(message):
    say(f"{PROGRAM}: warning: {message}")


def note(message):
    say(f"{PROGRAM}: {message}")


def plural(count, word, words=None):
    return f"{count} {word if count == 1 else words or word + 's'}"


def duration(seconds):
    if seconds < 60:
        return f"{seconds:.1f} s"
    return f"{int(seconds) // 60} min {int(seconds) % 60} s"


def step(text):
    """Starts a long step."""
    global g_step
    g_step = [text, time.monotonic(), -1]
    if TERMINAL:
        sys.stderr.write(f"{PROGRAM}: {text}")
        sys.stderr.flush()
        g_step[2] = 0
    else:
        note(text)


def step_progress(percent):
    """The step's percentage, shown on a terminal only."""
    if not TERMINAL or g_step is None:
        return
    percent = max(0, min(100, int(percent)))
    if g_step[2] < 0 or percent != g_step[2]:
        g_step[2] = percent
        sys.stderr.write(f"\r{PROGRAM}: {g_step[0]}: {percent:3d}%\x1b[K")
        sys.stderr.flush()


def step_done(outcome):
    """Ends the step with a line of its outcome and its time; on a terminal
    the step's own line is left as it would read in a log."""
    global g_step
    text, start, showing = g_step
    if TERMINAL and showing >= 0:
        sys.stderr.write(f"\r{PROGRAM}: {text}\x1b[K\n")
    g_step = None
    note(f"{outcome} ({duration(time.monotonic() - start)})")
