"""A bounded coverage-guided fuzz of the payload reader: 600,000 runs of the
32-bit sanitized target from the starting corpus and the regression files (about
a minute on one core). Any finding fails the test and leaves its input in
the build folder. The figures are printed, not checked."""
import os
import re
import shutil
import subprocess
import sys

import wine
from checks import case, equal, finish, ok
import fuzz_support as fs

TARGET = sys.argv[1]
RUNS = 600000


def main():
    work = os.path.join(wine.BUILD, "fuzz", "bounded")
    shutil.rmtree(work, ignore_errors=True)
    corpus = os.path.join(work, "corpus")
    subprocess.run([os.path.join(fs.FUZZ, "make-corpus"), corpus], check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(fs.REGRESSIONS):
        shutil.copy(os.path.join(fs.REGRESSIONS, name), corpus)
    with case("bounded fuzz"):
        env = dict(os.environ, **fs.SANITIZER_ENV)
        done = subprocess.run([TARGET, "-runs=%d" % RUNS, "-max_len=8192", "-timeout=10", "-rss_limit_mb=2048",
                               "-seed=1", "-print_final_stats=1", "-artifact_prefix=" + work + "/", corpus],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", done.stdout, re.M))
        cov = re.findall(r"cov: (\d+)", done.stdout)
        print("executions %s, exec/s %s, coverage %s, peak rss %s MB" % (
            stats.get("number_of_executed_units"), stats.get("average_exec_per_sec"), cov[-1] if cov else "?",
            stats.get("peak_rss_mb")))
        findings = [l for l in done.stdout.splitlines() if "ERROR:" in l or "runtime error" in l or
                    "no decoder result" in l or "still allocated" in l]
        equal(findings, [], "findings")
        equal(done.returncode, 0, "fuzzer's exit code")
        ok(int(stats.get("number_of_executed_units", 0)) >= RUNS, "ran %s of %d", stats.get("number_of_executed_units"),
           RUNS)
    finish()


main()
