#!/usr/bin/env python3
"""One block of many small files: the packer's check of a finished installer
(installer-verify, the installer's own 32-bit decoder and items check) beside
`7zz t -mmt=1` on the same archive. Prints a table; fails on nothing but a
broken run.

    bench/many_items_bench.py [BUILD_DIR] [--counts 25000,100000] [--rounds 3]

Each archive is made once by the real 7zz (-mx=9 -ms=128m, so all files lie in
one block) from files of 20-120 bytes in folders of 1,000, and kept in
BUILD_DIR/bench/many-items. The two contenders run in alternating rounds;
the ratio installer-verify / 7zz t is taken per round and shown as min /
median / max. The cost of a block must grow with its items, not with their
square: the ratio stays flat as the count grows.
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


def make_archive(folder, count):
    archive = os.path.join(folder, "files-%d.7z" % count)
    if os.path.exists(archive):
        return archive
    tree = os.path.join(folder, "files-%d" % count)
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(count)
    for k in range(count):
        path = os.path.join(tree, "d%03d" % (k // 1000), "f%06d.txt" % k)
        if k % 1000 == 0:
            os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(b"line %d of the patch " % k + rng.randbytes(rng.randrange(4, 100)))
    subprocess.run(["7zz", "a", "-bd", "-bso0", "-bsp0", "-mx=9", "-ms=128m", "-mmt=1", archive + ".part", "."],
                   cwd=tree, check=True, stdin=subprocess.DEVNULL)
    os.rename(archive + ".part", archive)
    shutil.rmtree(tree)
    return archive


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--counts", default="25000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    packer = os.path.join(build, "tools", "installer-pack")
    verify = os.path.join(build, "tools", "installer-verify")
    stub = os.path.join(build, "win32", "app", "installer-stub.exe")
    for tool in (packer, verify, stub):
        if not os.path.exists(tool):
            sys.exit("many_items_bench: %s missing: build first (scripts/build)" % tool)
    folder = os.path.join(build, "bench", "many-items")
    os.makedirs(folder, exist_ok=True)
    print("%9s  %10s  %10s  %24s" % ("files", "verify s", "7zz t s", "ratio min / median / max"))
    for count in [int(c) for c in args.counts.split(",")]:
        archive = make_archive(folder, count)
        installer = os.path.join(folder, "files-%d.exe" % count)
        subprocess.run([packer, stub, archive, installer], check=True, stdout=subprocess.DEVNULL)
        ours, theirs, ratios = [], [], []
        for _ in range(args.rounds):
            ours.append(timed([verify, installer, os.path.basename(archive)]))
            theirs.append(timed(["7zz", "t", "-mmt=1", archive]))
            ratios.append(ours[-1] / theirs[-1])
        print("%9d  %10.3f  %10.3f  %8.2f / %5.2f / %5.2f" % (count, statistics.median(ours), statistics.median(theirs),
                                                           min(ratios), statistics.median(ratios), max(ratios)))
        os.remove(installer)


main()
