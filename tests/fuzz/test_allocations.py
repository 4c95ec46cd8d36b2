"""No allocation that the payload's own size cannot justify: every committed
regression payload, replayed through the fuzz target (the worker's road, 32-bit,
with the sanitizers), gives the result its name ends in, and the largest single
request the reader makes stays within a small multiple of the payload's
length. The hostile ones declare counts, blocks, an encoded header and BCJ2
temporaries of up to 1 GiB in a hundred bytes; the reader must refuse them
before it allocates."""
import os
import sys

from checks import case, equal, finish, ok
import fuzz_support as fs

TARGET = sys.argv[1]
# Bytes that one byte of the payload may ask for: the largest record a header
# entry of one byte makes is a folder's 40 bytes.
BYTES_PER_PAYLOAD_BYTE = 64
# What any payload may ask for besides: the decoder's probability tables
# (LZMA2's about 28 KiB, LZMA's with lc3 lp0 about 15 KiB).
FIXED_BYTES = 64 << 10


def main():
    names = sorted(os.listdir(fs.REGRESSIONS))
    ok(len(names) >= 26, "only %d regression files", len(names))
    for name in names:
        with case(name):
            path = os.path.join(fs.REGRESSIONS, name)
            got, largest = fs.largest_allocation(TARGET, path)
            equal(got if isinstance(got, str) else got[0], int(name.rsplit(".", 1)[1]), "result")
            want = BYTES_PER_PAYLOAD_BYTE * os.path.getsize(path) + FIXED_BYTES
            ok(largest is not None and largest <= want, "largest allocation %s bytes, want at most %d (payload of "
               "%d bytes)", largest, want, os.path.getsize(path))
    finish()


main()
