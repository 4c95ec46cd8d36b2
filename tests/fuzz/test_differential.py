"""What 7zz packs, the worker's road unpacks byte for byte: real 7zz
archives of files whose lengths sit around the look stream's 16 KiB
boundaries, and of files whose packed stream ends 1 to 6 bytes past such a
boundary (found by packing neighbouring lengths and reading the packed sizes
back), and around LZMA2's chunk limits (64 KiB uncompressed, 64 KiB packed,
2 MiB unpacked), for each coder arrangement make-installer writes and 7zz's
common options. Each archive is unpacked by payload_unpack (the worker's look
stream and block cache, built 32-bit with the sanitizers) and every item is
compared with the file that went in. The table's size is printed.

A second table holds the shapes of 7zz's archives beyond its coders: headers
without attributes or times (-mtr=off, -mtm=off, plain -mhc=off headers),
whose items must come out with no attributes (the reader's blocks come
filled with garbage, so a field nothing set shows), 20,000 files and
100,000 empty items in one block or one packed header, an update archive
with anti-items, a symbolic link stored with -snl and a name holding a
backslash: each gives the verdict the installer must give, and what
unpacks is compared with the files that went in.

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


def unpack(archive, out):
    """(verdict, [(attributes defined, value)] per file item handed out), or
    (the finding's first line, [])."""
    done = subprocess.run([UNPACK, archive, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace")
    lines = [l for l in done.stdout.splitlines() if l.startswith("verdict ")]
    if done.returncode != 0 or not lines:
        finding = [l for l in done.stderr.splitlines() if "ERROR" in l or "runtime error" in l]
        return (finding or ["exit code %d" % done.returncode])[0], []
    attributes = [(int(l.split()[1]), int(l.split()[2], 16)) for l in done.stdout.splitlines()
                  if l.startswith("attributes ")]
    return tuple(int(v) for v in lines[0].split()[1:]), attributes


def unpack_and_compare(work, archive, files):
    """(verdict, [(name, what differs or None)])"""
    out = archive + ".out"
    verdict, _ = unpack(archive, out)
    if isinstance(verdict, str):
        return verdict, []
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


STAGE_ITEMS = 1
SZ_OK, SZ_ERROR_UNSUPPORTED, SZ_ERROR_ARCHIVE = 0, 4, 16


def listing(archive):
    """Items in archive order as 7zz -slt lists them: dicts of its fields."""
    done = subprocess.run(["7zz", "l", "-slt", "-sccUTF-8", archive], stdout=subprocess.PIPE, check=True, text=True)
    items = []
    for line in done.stdout.split("----------\n", 1)[1].splitlines():
        if line.startswith("Path = "):
            items.append({})
        if items and " = " in line:
            key, value = line.split(" = ", 1)
            items[-1][key] = value
    return items


def write_tree(root, files):
    """files: {relative path: bytes, or None for a folder}."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        if data is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def shape_files(count, size):
    return {"d%02d/f%06d.bin" % (k % 50, k): noise(size, k) for k in range(count)}


def pack(work, name, files, switches, links=()):
    source = os.path.join(work, name + ".files")
    write_tree(source, files)
    for link, target in links:
        os.symlink(target, os.path.join(source, link))
    path = os.path.join(work, name + ".7z")
    subprocess.run(["7zz", "a", "-bd", "-bso0", "-bsp0", "-t7z", "-y", *switches, path, "."], cwd=source,
                   check=True, stdin=subprocess.DEVNULL)
    shutil.rmtree(source)
    return path


def update_archive(work):
    """An update archive of deleted files, as 7zz u writes it: anti-items
    for gone.txt and d/gone2.txt beside the new file."""
    source = os.path.join(work, "update.files")
    write_tree(source, {"keep.txt": b"kept", "gone.txt": b"to go", "d/gone2.txt": b"to go too"})
    base, diff = os.path.join(work, "update-base.7z"), os.path.join(work, "update-diff.7z")
    subprocess.run(["7zz", "a", "-bd", "-bso0", "-bsp0", base, "."], cwd=source, check=True, stdin=subprocess.DEVNULL)
    os.remove(os.path.join(source, "gone.txt"))
    os.remove(os.path.join(source, "d", "gone2.txt"))
    with open(os.path.join(source, "new.txt"), "wb") as f:
        f.write(b"new")
    subprocess.run(["7zz", "u", "-bd", "-bso0", "-bsp0", base, "-u-", "-up0q3r2x2y2z0w2!" + diff, "."], cwd=source,
                   check=True, stdin=subprocess.DEVNULL)
    shutil.rmtree(source)
    return diff


SMALL = {"a.txt": b"a" * 3400, "zero.txt": b"", "d/b.txt": b"b", "e": None, "ro.txt": b"read-only"}
# The first anti-item, wherever 7zz lists it.
ANTI = object()
# name, how the archive is made, the item that the installer must refuse and
# the result it gives (None: every item unpacked)
SHAPES = [
    ("no attributes (-mtr=off)", lambda w: pack(w, "mtr-off", SMALL, ["-mtr=off"]), None),
    ("no attributes, plain header", lambda w: pack(w, "mtr-off-plain", SMALL, ["-mtr=off", "-mhc=off"]), None),
    ("no times (-mtm=off)", lambda w: pack(w, "mtm-off", SMALL, ["-mtm=off"]), None),
    ("no attributes and no times, plain header",
     lambda w: pack(w, "bare", SMALL, ["-mtr=off", "-mtm=off", "-mhc=off"]), None),
    ("20,000 files of 40 bytes in one block", lambda w: pack(w, "many", shape_files(20000, 40), ["-ms=on"]), None),
    ("100,000 empty files and folders, packed header",
     lambda w: pack(w, "empty-many", dict({"d%03d/e%06d" % (k % 900, k): b"" for k in range(100000)},
                                            **{"x%03d" % k: None for k in range(900)}), []), None),
    ("update archive with anti-items", update_archive, (ANTI, SZ_ERROR_UNSUPPORTED)),
    ("symbolic link stored with -snl",
     lambda w: pack(w, "link", {"t.txt": b"target"}, ["-snl"], [("l.txt", "t.txt")]), ("l.txt", SZ_ERROR_UNSUPPORTED)),
    ("name holding a backslash", lambda w: pack(w, "backslash", {"a\\b.txt": b"x", "c.txt": b"y"}, []),
     ("a\\b.txt", SZ_ERROR_ARCHIVE)),
]


def shape_check(work, archive, refusal):
    """Checks one shape's archive against 7zz's listing and what 7zz x
    unpacks; returns the number of items compared."""
    items = listing(archive)
    out = archive + ".out"
    verdict, attributes = unpack(archive, out)
    extracted = os.path.join(work, os.path.basename(archive) + ".x")
    subprocess.run(["7zz", "x", "-bd", "-bso0", "-bsp0", "-snl", "-o" + extracted, archive], check=True,
                   stdin=subprocess.DEVNULL)
    if refusal:
        name, result = refusal
        index = next(k for k, i in enumerate(items) if (i.get("Anti") == "+" if name is ANTI else i["Path"] == name))
        name = items[index]["Path"]
        equal(verdict, (result, STAGE_ITEMS, index), "verdict (result, stage, item %s)" % name)
        equal(attributes, [], "items handed out")
        return 0
    files = [i for i in items if not os.path.isdir(os.path.join(extracted, i["Path"]))]
    equal(verdict, (SZ_OK, STAGE_DONE, len(items) - 1), "verdict (result, stage, last item)")
    equal(len(attributes), len(files), "file items handed out")
    with open(out, "rb") as f:
        data = f.read()
    at = 0
    for item, (defined, value) in zip(files, attributes):
        size = int.from_bytes(data[at:at + 8], "little")
        got = data[at + 8:at + 8 + size]
        at += 8 + size
        with open(os.path.join(extracted, item["Path"]), "rb") as f:
            ok(got == f.read(), "%s: the bytes differ from 7zz x's", item["Path"])
        stored = item.get("Attributes", "") != ""
        ok(defined == stored and (defined or value == 0), "%s: attributes defined %d, value 0x%X; 7zz lists %r",
           item["Path"], defined, value, item.get("Attributes"))
    return len(files)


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
        shapes = [(name, pool.submit(make, work), refusal) for name, make, refusal in SHAPES]
        for name, job, refusal in shapes:
            with case(name):
                items += shape_check(work, job.result(), refusal)
    print("differential table: %d archives, %d items compared" % (len(jobs) + len(shapes), items))
    shutil.rmtree(work, ignore_errors=True)
    finish()


main()
