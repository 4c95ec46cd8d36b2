"""in-mount-namespace's control FIFO: each line written to it runs once,
whole, in the namespace, and reports its exit status and output, however the
line arrives: in one write, or in pieces with a pause between them longer
than the loop that reads it waits at a time."""
import os
import subprocess
import sys
import time

import checks
import wine

WORK = os.path.join(wine.BUILD, "scratch", "namespace-control")
# Longer than in-mount-namespace waits for a line at a time (0.1 s).
PAUSE_S = 0.5


def path(name):
    return os.path.join(WORK, name)


def send(pieces):
    """Writes the line in pieces, PAUSE_S apart; gives (exit status, output)
    from the report, or (None, "") when none came within a minute."""
    report = path("control.report")
    for name in (report, report + ".out"):
        if os.path.exists(name):
            os.remove(name)
    with open(path("control"), "wb", buffering=0) as fifo:
        for k, piece in enumerate(pieces):
            if k:
                time.sleep(PAUSE_S)
            fifo.write(piece)
    deadline = time.monotonic() + 60
    while not os.path.exists(report) and time.monotonic() < deadline:
        time.sleep(0.02)
    if not os.path.exists(report):
        return None, ""
    with open(report) as f, open(report + ".out", "rb") as out:
        return f.read().strip(), out.read().decode("utf-8", "replace").strip()


def main():
    why = wine.mounts_unavailable()
    if why:
        with checks.case("the control FIFO"):
            checks.skip("no mount namespaces here: %s" % why)
        checks.finish()
    os.makedirs(WORK, exist_ok=True)
    for name in ("control", "done"):
        if os.path.exists(path(name)):
            os.remove(path(name))
    os.mkfifo(path("control"))
    waiter = subprocess.Popen([wine.NAMESPACE, "true", "bash", "-c", 'while [ ! -e "$0" ]; do sleep 0.05; done',
                               path("done")], env=dict(os.environ, MOUNT_CONTROL=path("control")),
                              stdin=subprocess.DEVNULL)
    line = b"mountpoint -q / && printf '%s\\n' 'ran whole'\n"
    # name, the line's pieces
    cases = [("one write", [line]),
             ("its first byte, a pause, the rest", [line[:1], line[1:]]),
             ("three pieces with pauses", [line[:5], line[5:20], line[20:]])]
    for name, pieces in cases:
        with checks.case(name):
            status, output = send(pieces)
            checks.equal((status, output), ("0", "ran whole"), "report (exit status, output)")
    with checks.case("a failing line"):
        status, output = send([b"printf 'no such mount\\n' >&2; false\n"])
        checks.equal((status, output), ("1", "no such mount"), "report (exit status, output)")
    open(path("done"), "w").close()
    checks.equal(waiter.wait(timeout=60), 0, "in-mount-namespace exit status")
    checks.finish()


main()
