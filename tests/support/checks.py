"""Checks in the manner of Wine's conformance tests: every check prints what it
got when it fails, and the run ends with a 'N passed, N failed' line."""
import sys

_passed = 0
_failed = 0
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
    print(f"{_passed} passed, {_failed} failed", flush=True)
    sys.exit(1 if _failed else 0)


def skip(reason):
    """One line saying that the current case was not run, and why."""
    print(f"SKIP [{' / '.join(_context)}] {reason}", flush=True)
