"""Checks in the manner of Wine's conformance tests: every check prints what it
got when it fails, and the run ends with a 'N passed, N failed' line (and the
number of cases skipped, when any was)."""
import contextlib
import io
import sys

# The exit status of a run that passed but skipped a case, which the test's
# SKIP_RETURN_CODE property (tests/CMakeLists.txt) makes ctest show as skipped.
SKIPPED_STATUS = 77

_passed = 0
_failed = 0
_skipped = 0
_context = []


def ok(condition, message, *args):
    global _passed, _failed
    if condition:
        _passed += 1
    else:
        _failed += 1
        where = " / ".join(_context)
        print(f"FAIL [{where}] " + (message % args if args else message), flush=True)
    return condition


def equal(got, want, what):
    return ok(got == want, "%s: got %r, want %r", what, got, want)


class case:
    """with case('name'): ... labels the checks made inside."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        _context.append(self.name)
        print(f"-- {' / '.join(_context)}", flush=True)

    def __exit__(self, *exc):
        _context.pop()
        return False


def finish():
    """The closing line; a failure fails the run, else a skipped case marks
    it as skipped: it did not run all that it guards."""
    print(f"{_passed} passed, {_failed} failed" + (f", {_skipped} skipped" if _skipped else ""), flush=True)
    sys.exit(1 if _failed else SKIPPED_STATUS if _skipped else 0)


def skip(reason):
    """One line saying that the current case was not run, and why."""
    global _skipped
    _skipped += 1
    print(f"SKIP [{' / '.join(_context)}] {reason}", flush=True)


def failures():
    """How many checks have failed so far."""
    return _failed


@contextlib.contextmanager
def trial():
    """Checks made inside count for nothing and print nothing: a run made
    only to see whether it fails (a shrink's replay), which the caller
    learns from failures() inside."""
    global _passed, _failed
    saved = (_passed, _failed)
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            yield
        finally:
            _passed, _failed = saved
