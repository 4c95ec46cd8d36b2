#!/usr/bin/env python3
"""A long fuzz of the payload reader: a 32-bit sanitized fuzz target of the
build (fuzz/) run by libFuzzer in fork mode, then its figures: executions,
executions per second, coverage, corpus size and findings (crashes, leaks,
timeouts, out-of-memory), with the inputs of any finding kept in the build
folder. Fails on nothing but a broken run.

    bench/fuzz_bench.py [BUILD_DIR] [--minutes N] [--jobs N] [--target archive|roundtrip]

archive (the default) is the crash-only target over payloads, started from
the starting corpus and the regression files; roundtrip packs what its input
chooses with the SDK's encoders and compares what the worker's road unpacks,
started from an empty corpus, with inputs up to 64 KiB that make files of
megabytes. Default 30 minutes on 4 processes. The corpus grows in
BUILD_DIR/fuzz/long (long-roundtrip for the round trip) and is kept, so a
second run goes on from where the first stopped.
"""
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
args = [a for a in sys.argv[1:]]


def option(name, default):
    if name in args:
        at = args.index(name)
        value = args[at + 1]
        del args[at:at + 2]
        return value
    return default


MINUTES = float(option("--minutes", "30"))
JOBS = int(option("--jobs", "4"))
KIND = option("--target", "archive")
BUILD = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "build"))
if KIND not in ("archive", "roundtrip"):
    sys.exit("fuzz_bench: --target is archive or roundtrip")
TARGET = os.path.join(BUILD, "fuzz", "fuzz_" + KIND)
WORK = os.path.join(BUILD, "fuzz", "long" if KIND == "archive" else "long-roundtrip")
# Payloads past 8 KiB add little to the header reader; the round trip's
# inputs grow to many operations.
MAX_LEN = 8192 if KIND == "archive" else 65536
# The round trip's runs differ a thousandfold in time; slow inputs get less
# of the fuzzer's attention, so the executions go to many short ones.
EXTRA = [] if KIND == "archive" else ["-entropic_scale_per_exec_time=1"]


def main():
    if not os.path.exists(TARGET):
        sys.exit("fuzz_bench: %s not built; run scripts/build first" % TARGET)
    corpus = os.path.join(WORK, "corpus")
    findings = os.path.join(WORK, "findings")
    os.makedirs(findings, exist_ok=True)
    if KIND == "roundtrip":
        os.makedirs(corpus, exist_ok=True)
    else:
        if not os.path.isdir(corpus):
            subprocess.run([os.path.join(HERE, "..", "fuzz", "make-corpus"), corpus], check=True,
                           stdout=subprocess.DEVNULL)
        regressions = os.path.join(HERE, "..", "fuzz", "regressions")
        for name in os.listdir(regressions):
            shutil.copy(os.path.join(regressions, name), corpus)
    env = dict(os.environ, ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    log = os.path.join(WORK, "fuzz.log")
    started = time.monotonic()
    with open(log, "w") as out:
        done = subprocess.run([TARGET, "-fork=%d" % JOBS, "-ignore_crashes=1", "-ignore_ooms=1", "-ignore_timeouts=1",
                               "-max_len=%d" % MAX_LEN, "-timeout=10", "-rss_limit_mb=2048", *EXTRA,
                               "-max_total_time=%d" % int(MINUTES * 60), "-artifact_prefix=" + findings + "/",
                               corpus], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=WORK)
    seconds = time.monotonic() - started
    status = [l for l in open(log, errors="replace") if re.match(r"#\d+: cov:", l)]
    if not status:
        sys.exit("fuzz_bench: no status line in %s (exit code %d)" % (log, done.returncode))
    last = status[-1]
    executions = int(re.match(r"#(\d+)", last).group(1))
    cov = re.search(r"cov: (\d+) ft: (\d+) corp: (\d+)", last)
    oom, timeout, crash = re.search(r"oom/timeout/crash: (\d+)/(\d+)/(\d+)", last).groups()
    kept = sorted(os.listdir(findings))
    print("payload fuzz (%s), %d processes, %.0f s" % (KIND, JOBS, seconds))
    print("  executions      %d" % executions)
    print("  executions/s    %.0f" % (executions / seconds))
    print("  coverage        %s edges, %s features" % (cov.group(1), cov.group(2)))
    print("  corpus          %s inputs" % cov.group(3))
    print("  findings        %d (crashes %s, out of memory %s, timeouts %s)" % (
        int(crash) + int(oom) + int(timeout), crash, oom, timeout))
    for name in kept:
        print("    " + os.path.join(findings, name))


main()
