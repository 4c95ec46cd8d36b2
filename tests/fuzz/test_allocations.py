"""No allocation that the payload's own size cannot justify: every committed
regression payload, replayed through the fuzz target (the worker's road, 32-bit,
with the sanitizers), gives the result its name ends in, and the largest single
request the reader makes stays within what the payload justifies: 64 bytes per
payload byte for the header's tables, 8,192 per packed byte for blocks, and
16 bytes of tables per byte that an encoded header's packed bytes can unpack
to (8,192 per packed byte). The hostile ones declare counts, blocks, an
encoded header and BCJ2 temporaries of up to 1 GiB in a hundred bytes, and
50,000,000 items or 40,000,000 folders in a packed header of 7 KB that
unpacks to zeros; the reader must refuse them before it allocates."""
import os
import sys

from checks import case, equal, finish, ok
import fuzz_support as fs
import payload_bounds

TARGET = sys.argv[1]


def main():
    names = sorted(os.listdir(fs.REGRESSIONS))
    ok(len(names) >= 26, "only %d regression files", len(names))
    for name in names:
        with case(name):
            path = os.path.join(fs.REGRESSIONS, name)
            got, largest = fs.largest_allocation(TARGET, path)
            equal(got if isinstance(got, str) else got[0], int(name.rsplit(".", 1)[1]), "result")
            with open(path, "rb") as f:
                want = payload_bounds.justified_bytes(f.read())
            ok(largest is not None and largest <= want, "largest allocation %s bytes, want at most %d (payload of "
               "%d bytes)", largest, want, os.path.getsize(path))
    finish()


main()
