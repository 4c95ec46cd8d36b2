"""A bounded coverage-guided fuzz of the payload reader: 600,000 runs of the
32-bit sanitized target from the starting corpus and the regression files (about
a minute on one core). Any finding fails the test and leaves its input in
the build folder. The figures are printed, not checked."""
import os
import shutil
import subprocess
import sys

import wine
from checks import case, finish
import fuzz_support as fs

TARGET = sys.argv[1]
RUNS = 600000


def main():
    work = os.path.join(wine.BUILD, "fuzz", "bounded")
    shutil.rmtree(work, ignore_errors=True)
    corpus = os.path.join(work, "corpus")
    subprocess.run([os.path.join(fs.FUZZ, "make-corpus"), corpus], check=True, stdout=subprocess.DEVNULL)
    for name in os.listdir(fs.REGRESSIONS):
        if name not in fs.SLOW_REGRESSIONS:
            shutil.copy(os.path.join(fs.REGRESSIONS, name), corpus)
    with case("bounded fuzz"):
        fs.bounded_run(TARGET, work, corpus, RUNS, 8192, 10,
                       ("no decoder result", "still allocated"))
    finish()


main()
