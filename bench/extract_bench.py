#!/usr/bin/env python3
"""Extraction figures on a payload of about 40 MB in two blocks (one LZMA2,
one BCJ2): blocks decoded, peak memory, and the worker's time beside 7-Zip's
own single-threaded extraction of the same archive. Prints figures; fails on
nothing but a broken run.

    bench/extract_bench.py [BUILD_DIR]
"""
import glob
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ["INSTALLER_BUILD"] = BUILD
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "package"))
import wine  # noqa: E402
import worker_support as ws  # noqa: E402

BENCH_HOST = os.path.join(wine.WIN32, "tests", "package", "worker_bench_host.exe")
MB = 1 << 20


def make_payload(root):
    source = os.path.join(root, "source")
    rng = random.Random(40)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
    os.makedirs(os.path.join(source, "text"))
    for k in range(20):
        with open(os.path.join(source, "text", "part%02d.txt" % k), "wb") as f:
            f.write(b" ".join(rng.choice(words) for _ in range(MB // 6))[:MB])
    os.makedirs(os.path.join(source, "bin"))
    pe_total = 0
    for dll in sorted(glob.glob("/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll")):
        if pe_total >= 20 * MB:
            break
        shutil.copy(dll, os.path.join(source, "bin"))
        pe_total += os.path.getsize(dll)
    archive = os.path.join(root, "bench.7z")
    ws.seven_zip(archive, source, ["-mx=9"])
    return source, archive


def main():
    if not os.path.exists(os.path.join(BUILD, "wine-test.env")):
        subprocess.run([os.path.join(HERE, "..", "tests", "wine", "setup"), BUILD], check=True)
    root = ws.scratch("bench")
    source, archive = make_payload(root)
    items = ws.listing(archive)
    blocks = {}
    for item in items:
        if item.get("Block"):
            blocks.setdefault(item["Block"], [item["Method"], 0])[1] += int(item["Size"])
    installer = os.path.join(root, "bench.exe")
    subprocess.run([wine.PACKER, BENCH_HOST, archive, installer], check=True, stdout=subprocess.DEVNULL)

    target = os.path.join(root, "target")
    os.makedirs(target)
    ws.run_host(installer, target)  # warm the wineserver and the page cache
    shutil.rmtree(target)
    os.makedirs(target)
    _, events = ws.run_host(installer, target)
    ended = [e for e in events if e[0] == "ended"][0]
    decoded = [int(e[1]) for e in events if e[0] == "block"]
    worker_seconds = int(ended[4]) / 1e6

    native = os.path.join(root, "native")
    started = time.perf_counter()
    subprocess.run(["7zz", "x", "-mmt=1", "-bd", "-y", "-o" + native, archive], check=True, stdout=subprocess.DEVNULL)
    native_seconds = time.perf_counter() - started

    unpacked = sum(size for _, size in blocks.values())
    print("payload: %.1f MB packed, %.1f MB unpacked, %d items" % (os.path.getsize(archive) / MB, unpacked / MB, len(items)))
    for index, (method, size) in sorted(blocks.items()):
        print("block %s: %s, %.1f MB unpacked" % (index, method, size / MB))
    print("final message: %s" % ws.finals(events))
    print("blocks decoded: %d (of %d blocks); block buffers allocated: %s MB" %
          (len(decoded), len(blocks), ", ".join("%.1f" % (d / MB) for d in decoded)))
    heap_peak = [int(e[1]) for e in events if e[0] == "heap-peak"][0]
    print("peak heap held by the worker: %.1f MB (largest block %.1f MB; the rest is the decoder's temporaries)" %
          (heap_peak / MB, max(size for _, size in blocks.values()) / MB))
    print("worker: %.2f s under Wine; 7zz x -mmt=1: %.2f s natively; ratio %.2f" %
          (worker_seconds, native_seconds, worker_seconds / native_seconds))


main()
