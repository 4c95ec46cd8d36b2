#!/usr/bin/env python3
"""The real installer under Wine beside 7-Zip and the bare worker, on patches
made by scripts/make-installer. Prints a table; fails on nothing but a broken
run.

    bench/installer_bench.py [BUILD_DIR] [--sizes 10,100,1000] [--shapes files,large]
                             [--rounds 5] [--exit-samples 50] [--starts 20]

For each shape ("files": about 4,000 files; "large": three files of tens to
hundreds of MB) and size (MB of file data), in alternating rounds:
- installer: the real installer started by the dialog driver
  (tests/dialog/dialog_driver.cpp) on a Wine virtual desktop, timed from the
  Install click (posted) to the success box being visible;
- worker: the same worker without a dialog (worker_speed_host: the path
  field and the bar are plain windows that take its messages), timed from
  the worker's start to its end;
- 7zz: `7zz x -mmt=1` of the same payload, natively, into a fresh folder.
Ratios are taken per round and shown as min / median / max. The memory columns
are the installer's: the peak working set (Wine: VmHWM), and the most private
bytes seen while it ran (Wine: resident anonymous memory plus swap, sampled
every millisecond by the driver, since Wine reports no peak), beside the
largest block of the payload. "shown" is the time from CreateProcessW to the
dialog being visible (median and max over --starts starts); "exit" the time
from an Exit click to the stop question being visible, at --exit-samples
random moments of installs of each shape's largest size, answered No.

Patch folders and their make-installer output are made once and kept in
BUILD_DIR/bench; each run packs the payload onto the build's current stub
(make-installer's last step), so the figures are the current program's.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
parser.add_argument("--sizes", default="10,100,1000", help="MB of file data per patch, comma-separated")
parser.add_argument("--shapes", default="files,large", help="files, large or both")
parser.add_argument("--rounds", type=int, default=5)
parser.add_argument("--exit-samples", type=int, default=50)
parser.add_argument("--starts", type=int, default=20)
args = parser.parse_args()
BUILD = os.path.abspath(args.build)
os.environ["INSTALLER_BUILD"] = BUILD
for folder in ("support", "package", "dialog", "build"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", folder))
sys.path.insert(0, HERE)
if not os.path.exists(os.path.join(BUILD, "wine-test.env")):
    subprocess.run([os.path.join(SOURCE, "tests", "wine", "setup"), BUILD], check=True)
import bench_payloads  # noqa: E402
import wine  # noqa: E402
import worker_support as ws  # noqa: E402
from dialog_session import (IDC_SHORTCUT, IDCANCEL, IDNO, IDOK, STOP_QUESTION, STUB, Driver,  # noqa: E402
                            fixture_root, make_target, propose)

SPEED_HOST = os.path.join(wine.WIN32, "tests", "package", "worker_speed_host.exe")
STANDIN = os.path.join(wine.WIN32, "tests", "dialog", "message_standin.exe")
MB = 1 << 20
SUCCESS_PREFIX = "汉化补丁安装成功"


def blocks_of(archive):
    sizes = {}
    for item in ws.listing(archive):
        if item.get("Block"):
            sizes[item["Block"]] = sizes.get(item["Block"], 0) + int(item["Size"])
    return sizes


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def installer_round(driver, installer, target):
    """One install through the dialog: seconds, peak working set, private peak."""
    fresh(target)
    make_target(os.path.dirname(target), os.path.basename(target))
    propose(driver, target)
    driver.ask("start", wine_path(installer))
    driver.ask("shown")
    # The shortcut is not what is measured, and the virtual desktop's own
    # explorer does not always survive one appearing and going.
    driver.click(IDC_SHORTCUT)
    ms, text, working_set, private, idle = driver.ask("timed", IDOK, 3600000, timeout=3700)
    if not text.startswith(SUCCESS_PREFIX):
        raise RuntimeError("the installer ended with %r" % text)
    driver.answer(IDOK)
    driver.click(IDCANCEL)
    driver.exit_code()
    return float(ms) / 1000, int(working_set), int(private), int(idle)


def worker_round(driver, host, target):
    """The worker without a dialog, started like the installer (CreateProcessW
    from the driver, which leaves a 32-bit process more room for a block than
    a start from a Unix shell): seconds from the worker's start to its end."""
    fresh(target)
    log = target.rstrip("/") + ".log"
    if os.path.exists(log):
        os.remove(log)
    # Paths without spaces: no quotes, so the folder's final backslash stays.
    driver.ask("start", wine_path(host), "%s\\ %s" % (wine_path(target), wine_path(log)))
    code = int(driver.ask("exit", 3600000, timeout=3700)[0])
    with open(log, encoding="utf-8") as f:
        events = [line.rstrip("\n").split("\t") for line in f]
    ended = [e for e in events if e[0] == "ended"]
    if code != 0 or ws.finals(events) != [["result", "0", "0"]] or not ended:
        raise RuntimeError("the worker host failed: %d %s" % (code, ws.finals(events)))
    return int(ended[0][4]) / 1e6


def native_round(archive, target):
    shutil.rmtree(target, ignore_errors=True)
    started = time.perf_counter()
    subprocess.run(["7zz", "x", "-mmt=1", "-bd", "-y", "-o" + target, archive], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def wine_path(path):
    import dialog_session
    return dialog_session.wine_path(path)


def spread(values, form="%.2f"):
    return "%s (%s-%s)" % (form % statistics.median(values), form % min(values), form % max(values))


def measure(driver, root, shape, size):
    made, archive = bench_payloads.payload(os.path.join(BUILD, "bench"), shape, size)
    installer = os.path.join(root, "%s-%d.exe" % (shape, size))
    host = os.path.join(root, "%s-%d-worker.exe" % (shape, size))
    for stub, output in ((STUB, installer), (SPEED_HOST, host)):
        packed = wine.pack(stub, archive, output)
        if packed.returncode != 0:
            raise RuntimeError(packed.stderr)
    items = ws.listing(archive)
    files = sum(1 for item in items if not item.get("Attributes", "").startswith("D"))
    total = sum(int(item["Size"]) for item in items)
    target = os.path.join(root, "target")
    native = os.path.join(BUILD, "bench", "native")
    runs = {"installer": [], "worker": [], "7zz": []}
    memory = []
    for round_index in range(args.rounds):
        order = ["installer", "worker", "7zz"]
        if round_index % 2:
            order.reverse()
        for contender in order:
            if contender == "installer":
                seconds, working_set, private, idle = installer_round(driver, installer, target)
                memory.append((working_set, private, idle))
                if round_index == 0:
                    installed = bench_payloads.digest_tree(target, skip=("nukarome.ico",))
            elif contender == "worker":
                seconds = worker_round(driver, host, target)
            else:
                seconds = native_round(archive, native)
                if round_index == 0:
                    unpacked = bench_payloads.digest_tree(native)
            runs[contender].append(seconds)
    if installed != unpacked:
        raise RuntimeError("%s %d MB: the installer's files differ from 7-Zip's" % (shape, size))
    shutil.rmtree(native, ignore_errors=True)
    return {"shape": shape, "size": size, "files": files, "bytes": total, "runs": runs,
            "working_set": max(m[0] for m in memory), "private": max(m[1] for m in memory),
            "idle": statistics.median(m[2] for m in memory),
            "largest_block": max(blocks_of(archive).values() or [0]), "installer": installer}


def start_times(driver, installer):
    shown = []
    for _ in range(args.starts):
        driver.ask("start", wine_path(installer))
        shown.append(float(driver.ask("shown")[0]))
        driver.ask("kill")
    return shown


def standin_seconds(files, mode):
    """The per-file messages alone, sent for files files (message_standin)."""
    done = wine.run(STANDIN, [wine.windows_path(STUB), str(files), *mode.split()], timeout=600, check=True)
    return float(done.stdout.decode().split(": ")[1].split(" s")[0])


def exit_latencies(driver, installer, root, wanted):
    """Exit at random moments of installs (answered No), until wanted samples."""
    rng = random.Random(50)
    samples = []
    target = os.path.join(root, "exit-target")
    while len(samples) < wanted:
        fresh(target)
        make_target(root, "exit-target")
        propose(driver, target)
        driver.ask("start", wine_path(installer))
        driver.ask("shown")
        driver.click(IDC_SHORTCUT)
        driver.click(IDOK)
        while len(samples) < wanted:
            time.sleep(rng.uniform(0.0, 0.3))
            ms, text, _, _, _ = driver.ask("timed", IDCANCEL, 60000, timeout=90)
            if text != STOP_QUESTION:
                # The install ended first: its success box is open.
                driver.answer(IDOK)
                break
            samples.append(float(ms))
            driver.answer(IDNO)
        driver.ask("kill")
    return samples


def main():
    root = fixture_root("bench")
    shapes = args.shapes.split(",")
    sizes = [int(s) for s in args.sizes.split(",")]
    driver = Driver()
    rows = []
    try:
        for shape in shapes:
            for size in sizes:
                rows.append(measure(driver, root, shape, size))
                print("measured %s %d MB" % (shape, size), file=sys.stderr, flush=True)
        shown = start_times(driver, rows[0]["installer"])
        many = max((row for row in rows if row["shape"] == "files"), key=lambda row: row["files"], default=None)
        standin = None
        if many:
            modes = ("dialog", "dialog path", "plain")
            standin = {mode: [] for mode in modes}
            for round_index in range(args.rounds):
                for mode in (modes if round_index % 2 == 0 else modes[::-1]):
                    standin[mode].append(standin_seconds(many["files"], mode))
        exits = {}
        for shape in shapes:
            largest = [row for row in rows if row["shape"] == shape][-1]
            exits[shape] = (largest["size"], exit_latencies(driver, largest["installer"], root, args.exit_samples))
    finally:
        driver.close()

    print("Rounds: %d, alternating; seconds as median (min-max); ratios per round." % args.rounds)
    print()
    print("| patch | files | installer s | worker s | 7zz s | installer / worker | installer / 7zz "
          "| peak working set MB | private at the click MB | peak private MB | largest block MB "
          "| peak private - block MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        runs = row["runs"]
        to_worker = [a / b for a, b in zip(runs["installer"], runs["worker"])]
        to_native = [a / b for a, b in zip(runs["installer"], runs["7zz"])]
        print("| %s %d MB | %d | %s | %s | %s | %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f |" % (
            row["shape"], row["size"], row["files"], spread(runs["installer"]), spread(runs["worker"]),
            spread(runs["7zz"]), spread(to_worker), spread(to_native), row["working_set"] / MB,
            row["idle"] / MB, row["private"] / MB, row["largest_block"] / MB, (row["private"] - row["largest_block"]) / MB))
    if standin:
        print()
        print("Stand-in sending only the per-file messages (a sent path, a posted position) for %d files:" %
              many["files"])
        print("to the installer's dialog %s s (the paths alone %s s); to plain windows %s s; "
              "the worker without a dialog %s s" % (spread(standin["dialog"]), spread(standin["dialog path"]),
                                                   spread(standin["plain"]), spread(many["runs"]["worker"])))
    print()
    print("dialog shown after CreateProcessW: median %.0f ms, max %.0f ms (%d starts)" %
          (statistics.median(shown), max(shown), len(shown)))
    for shape, (size, samples) in exits.items():
        print("Exit to stop question, %s %d MB install: median %.0f ms, max %.0f ms (%d random moments)" %
              (shape, size, statistics.median(samples), max(samples), len(samples)))


main()
