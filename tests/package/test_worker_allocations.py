"""The worker under Wine, with the installer's own allocator, on every
committed regression payload: it gives the result the payload's name ends in,
and the most its heap holds at once stays within what the payload justifies
(64 bytes per payload byte for the header's tables, 8,192 per packed byte for
blocks). The hostile payloads declare up to 2^25 items, 2^23 folders, blocks,
an encoded header and BCJ2 temporaries of up to 1 GiB in a hundred bytes; the
worker must refuse them before it allocates."""
import os
import struct

import wine
from checks import case, equal, finish, ok
import payload_bounds
import worker_support as ws

# The worker host that counts what its heap holds (heap-peak in its log).
COUNTING_HOST = os.path.join(wine.WIN32, "tests", "package", "worker_bench_host.exe")
REGRESSIONS = os.path.join(wine.SOURCE, "fuzz", "regressions")


def main():
    root = ws.scratch("worker-allocations")
    with open(COUNTING_HOST, "rb") as f:
        stub = f.read()
    names = ws.worker_regressions(REGRESSIONS)
    ok(len(names) >= 26, "only %d regression files", len(names))
    for index, name in enumerate(names):
        with case(name):
            with open(os.path.join(REGRESSIONS, name), "rb") as f:
                payload = f.read()
            installer = os.path.join(root, "case%d.exe" % index)
            data = bytearray(stub + payload)
            struct.pack_into("<I", data, 0x7C, 0)  # no size check
            with open(installer, "wb") as f:
                f.write(data)
            target = os.path.join(root, "target%d" % index)
            os.makedirs(target)
            code, events = ws.run_host(installer, target)
            equal(code, 0, "host exit code")
            results = [e[1] for e in ws.finals(events)]
            equal(results, [name.rsplit(".", 1)[1]], "results")
            peaks = [int(e[1]) for e in events if e[0] == "heap-peak"] or [-1]
            want = payload_bounds.justified_bytes(payload)
            ok(0 <= peaks[0] <= want, "heap held at most %d bytes at once, want at most %d (payload of %d bytes)",
               peaks[0], want, len(payload))
    finish()


main()
