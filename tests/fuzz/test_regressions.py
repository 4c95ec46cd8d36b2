"""The committed regression payloads, one per reader fault the decoder patches
mend, and the starting corpus of real 7zz archives, replayed through the fuzz
target (32-bit, AddressSanitizer and UndefinedBehaviorSanitizer): each
regression gives the result its name ends in, without a finding; every starting input
opens and unpacks."""
import os
import subprocess
import sys

import wine
from checks import case, equal, finish, ok
import fuzz_support as fs

TARGET = sys.argv[1]
STAGE_DONE = 3


def main():
    names = sorted(os.listdir(fs.REGRESSIONS))
    ok(len(names) >= 13, "only %d regression files", len(names))
    for name in names:
        with case(name):
            want = int(name.rsplit(".", 1)[1])
            got = fs.verdict(TARGET, os.path.join(fs.REGRESSIONS, name))
            equal(got if isinstance(got, str) else got[0], want, "result")

    corpus = os.path.join(wine.BUILD, "fuzz", "corpus-start")
    subprocess.run([os.path.join(fs.FUZZ, "make-corpus"), corpus], check=True)
    for name in sorted(os.listdir(corpus)):
        with case(name):
            equal(fs.verdict(TARGET, os.path.join(corpus, name)), (0, STAGE_DONE, 0 if "no-items" in name else 6),
                  "verdict (result, stage, last item)")
    finish()


main()
