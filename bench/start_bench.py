#!/usr/bin/env python3
"""The installer's start beside a program that only shows a message box
(bench/message_box_reference.cpp), both built by the same toolchain and
started the same way by the dialog driver on a Wine virtual desktop; the same
message box with the installer's manifest (the common controls 6 in its
activation context) runs beside them. Prints a table; fails on nothing but a
broken run.

    bench/start_bench.py [BUILD_DIR] [--rounds 60] [--settle 400] [--stub STUB.exe ...]

In alternating rounds each contender is started by CreateProcessW and timed
to two moments: "visible", its unowned dialog window (#32770) shown; and
"painted", the first look at the window's area of the screen that shows what
the screen then keeps for --settle milliseconds: the window fully drawn (the
picture, every control). "drawing" is the time between the two. The installer carries a small payload, so it is the
program a user starts. Ratios are taken per round (installer / message box)
and shown as median (min-max). More stubs (--stub, an earlier build, say) are
packed with the same payload and take part in the same rounds.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
parser.add_argument("--rounds", type=int, default=60)
parser.add_argument("--settle", type=int, default=400, help="milliseconds the drawn window must stay unchanged")
parser.add_argument("--stub", action="append", default=[], help="a further installer stub to time beside")
args = parser.parse_args()
BUILD = os.path.abspath(args.build)
os.environ["INSTALLER_BUILD"] = BUILD
for folder in ("support", "dialog"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", folder))


def test_display_running():
    """Whether the test run's prefix is set up and its X server still runs
    (a finished ctest run ends it)."""
    # The set-up's own X server, by the pid it wrote: whatever else holds a
    # display of that number is not it.
    try:
        with open(os.path.join(BUILD, "wine-test", "xvfb.pid"), encoding="ascii") as f:
            pid = int(f.read())
        with open("/proc/%d/stat" % pid, "rb") as f:
            name = f.read().split(b" ", 2)[1]
    except (OSError, ValueError):
        return False
    return name == b"(Xvfb)" and os.path.exists(os.path.join(BUILD, "wine-test.env"))


if not test_display_running():
    subprocess.run([os.path.join(SOURCE, "tests", "wine", "setup"), BUILD], check=True)
import wine  # noqa: E402
from dialog_session import STUB, Driver, fixture_root, make_installer, small_payload, wine_path  # noqa: E402

REFERENCE = os.path.join(wine.WIN32, "tests", "dialog", "message_box_reference.exe")
REFERENCE_WITH_MANIFEST = os.path.join(wine.WIN32, "tests", "dialog", "message_box_reference_manifest.exe")


def spread(values, form="%.1f"):
    return "%s (%s-%s)" % (form % statistics.median(values), form % min(values), form % max(values))


def main():
    root = fixture_root("start-bench")
    contenders = {"installer": make_installer(root, "setup", small_payload())[0]}
    for index, stub in enumerate(args.stub):
        archive = os.path.join(root, "setup.7z")
        output = os.path.join(root, "other-%d.exe" % index)
        packed = wine.pack(os.path.abspath(stub), archive, output)
        if packed.returncode != 0:
            raise RuntimeError(packed.stderr)
        contenders[os.path.abspath(stub)] = output
    contenders["message box, installer's manifest"] = REFERENCE_WITH_MANIFEST
    contenders["message box"] = REFERENCE
    names = list(contenders)
    times = {name: {"visible": [], "painted": []} for name in names}
    driver = Driver()
    try:
        # One start of each first: the wineserver and the file cache warm.
        for name in names:
            driver.ask("start", wine_path(contenders[name]))
            driver.ask("painted", 10000, args.settle)
            driver.ask("kill")
        for round_index in range(args.rounds):
            for name in (names if round_index % 2 == 0 else names[::-1]):
                driver.ask("start", wine_path(contenders[name]))
                visible, painted = (float(v) for v in driver.ask("painted", 10000, args.settle))
                driver.ask("kill")
                times[name]["visible"].append(visible)
                times[name]["painted"].append(painted)
    finally:
        driver.close()

    reference = times["message box"]
    print("Rounds: %d, alternating; milliseconds after CreateProcessW as median (min-max); "
          "ratios to the message box per round." % args.rounds)
    print()
    print("| program | visible ms | painted ms | drawing ms | visible / message box | painted / message box |")
    print("|---|---|---|---|---|---|")
    for name in names:
        mine = times[name]
        drawing = [p - v for v, p in zip(mine["visible"], mine["painted"])]
        to_visible = [a / b for a, b in zip(mine["visible"], reference["visible"])]
        to_painted = [a / b for a, b in zip(mine["painted"], reference["painted"])]
        print("| %s | %s | %s | %s | %s | %s |" % (name, spread(mine["visible"]), spread(mine["painted"]),
                                                 spread(drawing), spread(to_visible, "%.2f"),
                                                 spread(to_painted, "%.2f")))
    print()
    for name in names:
        if name != "message box":
            ratio_of_medians = (statistics.median(times[name]["visible"]) / statistics.median(reference["visible"]),
                                statistics.median(times[name]["painted"]) / statistics.median(reference["painted"]))
            print("%s: medians' ratio %.2f visible, %.2f painted" % (name, *ratio_of_medians))


main()
