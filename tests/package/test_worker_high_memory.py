"""The worker and the decoder with all their memory above 2 GiB, where a
large-address-aware installer's blocks may lie: a host that reserves the
address space below 2 GiB first unpacks archives of every coder arrangement,
each block in memory above the line, and writes every byte as stored."""
import os
import random

import wine
from checks import case, equal, finish, ok
import worker_support as ws

HIGH_HOST = os.path.join(wine.WIN32, "tests", "package", "worker_high_host.exe")
TWO_GIB = 0x80000000
BASE_TIME = 1387756800 * 10**9
rng = random.Random(2048)

# name, 7zz switches
ARRANGEMENTS = [
    ("copy", ["-m0=Copy", "-mf=off"]),
    ("lzma", ["-m0=LZMA", "-mf=off"]),
    ("lzma2, blocks of 1 MiB", ["-m0=LZMA2", "-mf=off", "-ms=1m"]),
    ("bcj-lzma", ["-m0=BCJ", "-m1=LZMA"]),
    ("arm-lzma2", ["-m0=ARM", "-m1=LZMA2"]),
    ("bcj2", ["-mf=BCJ2"]),
]


def main():
    root = ws.scratch("worker-high-memory")
    source = os.path.join(root, "source")
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 8))) for _ in range(300)]
    entries = [("text/part%d.txt" % k, b" ".join(rng.choice(words) for _ in range(120000)), 0o644, BASE_TIME + k)
               for k in range(3)]
    entries += [("noise.bin", rng.randbytes(300000), 0o644, BASE_TIME + 7),
                ("bin/host.exe", open(ws.HOST, "rb").read(), 0o755, BASE_TIME + 8),
                ("bin/tree_info.exe", open(ws.TREE_INFO, "rb").read(), 0o755, BASE_TIME + 9),
                ("empty.dat", b"", 0o644, BASE_TIME + 10)]
    ws.make_tree(source, entries)
    for name, switches in ARRANGEMENTS:
        with case(name):
            archive = ws.seven_zip(os.path.join(root, "archive.7z"), source, switches)
            installer = os.path.join(root, "high.exe")
            packed = wine.pack(HIGH_HOST, archive, installer)
            equal(packed.returncode, 0, "packer exit code (%s)" % packed.stderr.strip())
            target = os.path.join(root, "target-" + name.split(",")[0])
            os.makedirs(target)
            log = os.path.join(root, "high-memory.log")
            if os.path.exists(log):
                os.remove(log)
            code, events = ws.run_host(installer, target, {"HIGH_MEMORY_LOG": wine.windows_path(log)})
            equal(code, 0, "host exit code")
            equal(ws.finals(events), [["result", "0", "0"]], "final message")
            fields = open(log).read().split() if os.path.exists(log) else ["none", "0", "0", "0", "0"]
            reserved, served, lowest = int(fields[1]), int(fields[2]), int(fields[3], 16)
            ok(reserved >= 256, "reserved %d MiB below 2 GiB, want at least 256", reserved)
            blocks = len({i["Block"] for i in ws.listing(archive) if i.get("Block")})
            ok(served > blocks, "%d allocations served for %d blocks", served, blocks)
            ok(lowest >= TWO_GIB, "lowest block at 0x%08x, want 0x%08x or above", lowest, TWO_GIB)
            src, got = ws.files_below(source), ws.files_below(target)
            equal(sorted(got), sorted(src), "entries written")
            for rel, data in src.items():
                ok(got.get(rel) == data, "%s: written bytes differ from the source's", rel)
    finish()


main()
