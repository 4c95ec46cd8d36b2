"""What 7zz packs, the worker's road unpacks byte for byte: real 7zz
archives of files whose lengths sit around the look stream's 16 KiB
boundaries, and of files whose packed stream ends 1 to 6 bytes past such a
boundary (found by packing neighbouring lengths and reading the packed sizes
back), and around LZMA2's chunk limits (64 KiB uncompressed, 64 KiB packed,
2 MiB unpacked), for each coder arrangement make-installer writes and 7zz's
common options. Each archive is unpacked by payload_unpack (the worker's look
stream and block cache, built 32-bit with the sanitizers) and every item is
compared with the file that went in. The table's size is printed.

  test_differential.py PAYLOAD_UNPACK"""
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys

import wine
from checks import case, equal, finish, ok
from make_installer import payload

UNPACK = sys.argv[1]
LOOK = 16384
# Packed lengths the decoder must cross: the stream's last bytes (LZMA2's
# end byte, an LZMA end mark) fall into the next look.
PAST_BOUNDARY = range(1, 7)
SEARCH_LOOKS = (1, 3)
# Neighbouring lengths packed at once when looking for such a packed length.
SEARCH_WIDTH = 12
FIXED_LOOKS = (1, 2, 4, 8)
STAGE_DONE = 3


# (name, 7zz switches, LZMA2 in it, whether the chunk-limit files go in)
ARRANGEMENTS = [
    ("installer-executables", payload.SEVEN_ZIP_COMMON + payload.SEVEN_ZIP_EXECUTABLES, True),
    ("installer-others", payload.SEVEN_ZIP_COMMON + payload.SEVEN_ZIP_OTHERS, True),
    ("copy", ["-m0=Copy"], False),
    ("lzma", ["-m0=LZMA", "-mf=off", "-mmt=1"], True),
    ("lzma-end-mark", ["-m0=LZMA:eos", "-mf=off", "-mmt=1"], True),
    ("lzma2-mx1", ["-m0=LZMA2", "-mx=1", "-mmt=1", "-mf=off"], True),
    ("lzma2-mx9", ["-m0=LZMA2", "-mx=9", "-mmt=1", "-mf=off"], True),
    ("lzma2-mx1-mt", ["-m0=LZMA2", "-mx=1", "-mmt=on", "-mf=off"], True),
    ("lzma2-mx9-mt", ["-m0=LZMA2", "-mx=9", "-mmt=on", "-mf=off"], True),
    ("bcj-lzma2", ["-m0=BCJ", "-m1=LZMA2", "-mmt=1"], True),
    ("arm-lzma", ["-m0=ARM", "-m1=LZMA", "-mmt=1"], False),
    ("bcj2-lzma", ["-m0=BCJ2", "-m1=LZMA", "-m2=LZMA:d20", "-m3=LZMA:d20", "-mb0s0:1", "-mb0s1:2", "-mb0s2:3",
                   "-mmt=1"], False),
]
# make-installer's own passes, also as it packs them: one solid block.
SOLID = {"installer-executables", "installer-others"}


def noise(size, sequence):
    return random.Random(sequence * 1000003 + size).randbytes(size)


def repetitive(size):
    """A 4 KiB piece again and again with a byte changed every 8 KiB: packs
    to far less than LZMA2's 64 KiB per chunk, so chunks end at 2 MiB of
    unpacked data."""
    piece = noise(4096, 7)
    data = bytearray((piece * (size // 4096 + 1))[:size])
    rng = random.Random(size)
    for at in range(0, size, 8192):
        data[at] = rng.randrange(256)
    return bytes(data)


def two_bits(size):
    """Bytes of four values: about a quarter of their size once packed, so
    chunks end at LZMA2's 64 KiB of packed data."""
    rng = random.Random(size)
    return bytes(rng.choice(b"ACGT") for _ in range(size))


def fixed_files():
    files = {"one": b"\x5a"}
    for k in FIXED_LOOKS:
        for d in range(-2, 3):
            files["noise-%d" % (LOOK * k + d)] = noise(LOOK * k + d, 1)
    return files


def chunk_files(threaded):
    files = {}
    for d in (-1, 0, 1):
        files["repeat-%d" % ((2 << 20) + d)] = repetitive((2 << 20) + d)
    files["two-bits-300000"] = two_bits(300000)
    if threaded:
        # Several of 7zz's threaded LZMA2 blocks, each a run of chunks.
        files["noise-6000000"] = noise(6000000, 3)
    return files


def seven_zip(work, archive, switches, files):
    """Packs files {name: bytes} with 7zz; returns the archive's path."""
    source = os.path.join(work, archive + ".files")
    os.makedirs(source, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(source, name + ".bin"), "wb") as f:
            f.write(data)
    path = os.path.join(work, archive + ".7z")
    base = [s for s in ("-t7z", "-y") if s not in switches]
    subprocess.run(["7zz", "a", "-bd", "-bso0", "-bsp0", *base, *switches, path, "."], cwd=source, check=True,
                   stdin=subprocess.DEVNULL)
    shutil.rmtree(source)
    return path


def item_order(archive):
    """The item names in the archive's order, as 7zz lists them."""
    done = subprocess.run(["7zz", "l", "-slt", "-sccUTF-8", archive], stdout=subprocess.PIPE, check=True, text=True)
    names = []
    for line in done.stdout.splitlines():
        if line.startswith("Path = "):
            names.append(line[7:])
    return [n[:-4] for n in names[1:]]  # the first Path is the archive's own


def main_stream_sizes(archive):
    """Each block's first packed stream (its main stream), in block order."""
    done = subprocess.run([UNPACK, archive], stdout=subprocess.PIPE, text=True, check=True)
    return [int(line.split()[2]) for line in done.stdout.splitlines() if line.startswith("block ")]


def block_per_file(switches):
    return [s for s in switches if not s.startswith("-ms=")] + ["-ms=off"]


def search(work, name, switches):
    """Files whose main stream is packed to 16384*k + 1..6 bytes: pack lengths
    near the guess, read the packed sizes back, take the hits."""
    per_block = block_per_file(switches)
    found = {}
    for k in SEARCH_LOOKS:
        target = LOOK * k + PAST_BOUNDARY[0]
        probe = {"noise-%d" % target: noise(target, 2)}
        archive = seven_zip(work, "%s-probe-%d" % (name, k), per_block, probe)
        overhead = main_stream_sizes(archive)[0] - target
        for attempt in range(3):
            guess = target - overhead
            sizes = [s for s in range(guess - SEARCH_WIDTH, guess + SEARCH_WIDTH + 1) if s > 0]
            probe = {"noise-%d" % s: noise(s, 2) for s in sizes}
            archive = seven_zip(work, "%s-search-%d-%d" % (name, k, attempt), per_block, probe)
            packed = dict(zip(item_order(archive), main_stream_sizes(archive)))
            hits = {"hit-" + n.split("-")[1]: probe[n] for n, p in packed.items() if p - LOOK * k in PAST_BOUNDARY}
            if hits:
                found.update(hits)
                break
            overhead = sorted(p - int(n.split("-")[1]) for n, p in packed.items())[len(packed) // 2]
    return found


def unpack_and_compare(work, archive, files):
    """(verdict, [(name, what differs or None)])"""
    out = archive + ".out"
    done = subprocess.run([UNPACK, archive, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace")
    lines = [l for l in done.stdout.splitlines() if l.startswith("verdict ")]
    if done.returncode != 0 or not lines:
        finding = [l for l in done.stderr.splitlines() if "ERROR" in l or "runtime error" in l]
        return (finding or ["exit code %d" % done.returncode])[0], []
    verdict = tuple(int(v) for v in lines[0].split()[1:])
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    results, at = [], 0
    for name in item_order(archive):
        if at == len(data):
            results.append((name, "not unpacked: the road stopped before it"))
            continue
        size = int.from_bytes(data[at:at + 8], "little")
        got = data[at + 8:at + 8 + size]
        at += 8 + size
        want = files[name]
        if got == want:
            results.append((name, None))
        elif len(got) != len(want):
            results.append((name, "%d bytes, want %d" % (len(got), len(want))))
        else:
            first = next(i for i in range(len(got)) if got[i] != want[i])
            results.append((name, "byte %d is 0x%02X, want 0x%02X" % (first, got[first], want[first])))
    return verdict, results


def arrangement_cases(work, name, switches, chunks):
    """Builds the arrangement's archives: [(label, archive, files)]."""
    files = fixed_files()
    files.update(search(work, name, switches))
    if chunks:
        files.update(chunk_files(name.endswith("-mt")))
    made = [("one block per file", seven_zip(work, name + "-blocks", block_per_file(switches), files), files)]
    if name in SOLID:
        made.append(("as make-installer packs (solid)", seven_zip(work, name + "-solid", switches, files), files))
    return made


def main():
    work = os.path.join(wine.BUILD, "fuzz", "differential")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    workers = max(2, min(6, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        built = list(pool.map(lambda a: arrangement_cases(work, *a), ARRANGEMENTS))
        jobs = [(arrangement[0], label, archive, files, pool.submit(unpack_and_compare, work, archive, files))
                for arrangement, cases in zip(ARRANGEMENTS, built) for label, archive, files in cases]
        items = 0
        for arrangement, label, archive, files, job in jobs:
            with case("%s, %s" % (arrangement, label)):
                verdict, results = job.result()
                equal(verdict, (0, STAGE_DONE, len(files) - 1), "verdict (result, stage, last item)")
                equal(len(results), len(files), "items compared")
                for item, differs in results:
                    ok(differs is None, "%s: %s", item, differs)
                found = sorted(int(n.split("-")[1]) for n in files if n.startswith("hit-"))
                print("  %d files; lengths packed to 1-6 bytes past a look boundary: %s" % (len(files), found))
                ok(arrangement == "copy" or found, "no length found whose packed stream ends past a boundary")
                items += len(results)
    print("differential table: %d archives, %d items compared" % (len(jobs), items))
    shutil.rmtree(work, ignore_errors=True)
    finish()


main()
