"""The worker unpacks archives made by the real 7-Zip in every arrangement the
installer reads: final message, paths shown, positions posted, and the tree
written (bytes, last-write times, attributes)."""
import os
import random
import shutil

import wine
from checks import case, equal, finish, ok
import worker_support as ws

BASE_TIME = 1387756800 * 10**9  # 2013-12-23, plus distinct sub-second parts below
rng = random.Random(1223)
PE_FILES = [ws.TREE_INFO, ws.HOST]
READONLY, HIDDEN, SYSTEM = 0x1, 0x2, 0x4
IN_THE_WAY = READONLY | HIDDEN | SYSTEM


def noise(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def text(n):
    words = ["汉化", "patch", "file", "data", "补丁", "\n"]
    return "".join(rng.choice(words) for _ in range(n)).encode("utf-8")


ENTRIES = [
    ("readme.txt", text(3000), 0o644, BASE_TIME + 1234500),
    ("data/level1/level2/blob.bin", noise(70000), 0o644, BASE_TIME + 7654300),
    ("数据/中文名.txt", text(500), 0o644, BASE_TIME + 1100),
    ("empty.dat", b"", 0o644, BASE_TIME + 99900),
    ("readonly.txt", b"kept read-only", 0o444, BASE_TIME + 500),
    ("emptydir", None, 0o755, BASE_TIME),
    ("nested/emptier", None, 0o755, BASE_TIME),
    ("bin/tool.exe", open(PE_FILES[0], "rb").read(), 0o755, BASE_TIME + 300),
    ("bin/host.exe", open(PE_FILES[1], "rb").read(), 0o755, BASE_TIME + 400),
]

# name, 7zz switches, the coder chain `7zz l -slt` must show for data blocks
ARRANGEMENTS = [
    ("copy", ["-m0=Copy", "-mf=off"], "Copy"),
    ("lzma", ["-m0=LZMA", "-mf=off"], "LZMA"),
    ("lzma2", ["-m0=LZMA2", "-mf=off"], "LZMA2"),
    ("bcj-lzma", ["-m0=BCJ", "-m1=LZMA"], "BCJ LZMA"),
    ("arm-lzma2", ["-m0=ARM", "-m1=LZMA2"], "ARM LZMA2"),
    ("bcj2", ["-mf=BCJ2"], "BCJ2 LZMA2 LZMA LZMA"),
    ("plain-header", ["-m0=LZMA2", "-mf=off", "-mhc=off"], "LZMA2"),
    ("one-block-per-file", ["-m0=LZMA", "-mf=off", "-ms=off"], "LZMA"),
    ("default", ["-mx=9"], None),
    # as in the released payload: directories and empty files after the data
    ("empty-items-last", ["-m0=LZMA2", "-mf=off", "-mhc=off"], "LZMA2"),
]


# The look stream's reads: an LZMA2 block's last byte, its end byte, comes in
# a read of its own when the packed size is one more than a multiple of this.
READ_BYTES = 16384


def lzma2_pieces(archive):
    """Where the LZMA2 stream of an archive's only block starts afresh (a
    dictionary reset), as offsets into the unpacked data."""
    with open(archive, "rb") as f:
        data = f.read()
    at, out, resets = 32, 0, []
    while data[at]:
        control = data[at]
        if control & 0x80:
            size = ((control & 0x1F) << 16 | data[at + 1] << 8 | data[at + 2]) + 1
            if control >= 0xE0:
                resets.append(out)
            at += 5 + (control >= 0xC0) + (data[at + 3] << 8 | data[at + 4]) + 1
        else:
            size = (data[at + 1] << 8 | data[at + 2]) + 1
            if control == 1:
                resets.append(out)
            at += 3 + size
        out += size
    return resets


def unpacks_whole(root, name, entries, archive):
    installer = os.path.join(root, name + ".exe")
    packed = wine.pack(ws.HOST, archive, installer)
    equal(packed.returncode, 0, "packer exit code (%s)" % packed.stderr.strip())
    target = os.path.join(root, name + "-target")
    os.makedirs(target)
    code, events = ws.run_host(installer, target)
    equal(ws.finals(events), [["result", "0", "0"]], "final message")
    got = ws.files_below(target)
    for rel, data, _, _ in entries:
        ok(got.get(rel) == data, "%s: the bytes written differ from the source's", rel)


def coder_chain(method):
    return " ".join(part.split(":")[0] for part in method.split())


def expected_positions(items):
    total = sum(int(i.get("Size", 0)) for i in items)
    done, out = 0, []
    for item in items:
        if "D" in item["Attributes"].split()[0]:
            continue
        done += int(item.get("Size", 0))
        out.append(done * 1024 // total if total else 1024)
    return out


def check_tree(source, target):
    src = ws.files_below(source)
    got = ws.files_below(target)
    equal(sorted(got), sorted(src), "entries written")
    for rel, data in src.items():
        if data is not None and rel in got:
            ok(got[rel] == data, "%s: %d bytes differ from the source's %d", rel, len(got[rel] or b""), len(data))
    info = ws.tree_info(target)
    for rel, data in src.items():
        if data is None:
            continue
        attrib, mtime, size = info.get(rel, (None, None, None))
        equal(mtime, ws.filetime_of(os.path.join(source, rel)), rel + " last-write time")
        readonly = not os.access(os.path.join(source, rel), os.W_OK) or os.stat(os.path.join(source, rel)).st_mode & 0o200 == 0
        equal(bool(attrib is not None and attrib & ws.READONLY), readonly, rel + " read-only attribute")
        # Only the Windows half of a Unix-made attribute value may arrive.
        ok(attrib is not None and attrib & 0xFFFF0000 == 0, "%s attributes 0x%x carry POSIX bits", rel, attrib or 0)


def main():
    root = ws.scratch("worker-archives")
    source = os.path.join(root, "source")
    ws.make_tree(source, ENTRIES)
    for name, switches, chain in ARRANGEMENTS:
        with case(name):
            archive = ws.seven_zip(os.path.join(root, name + ".7z"), source, switches)
            if name == "empty-items-last":
                ws.move_empty_items_last(archive)
            items = ws.listing(archive)
            if chain:
                methods = {coder_chain(i["Method"]) for i in items if i.get("Method")}
                equal(methods, {chain}, "coders of the data blocks")
            installer = os.path.join(root, name + ".exe")
            packed = wine.pack(ws.HOST, archive, installer)
            equal(packed.returncode, 0, "packer exit code (%s)" % packed.stderr.strip())
            target = os.path.join(root, name + "-target")
            os.makedirs(target)
            code, events = ws.run_host(installer, target)
            equal(code, 0, "host exit code")
            equal(ws.finals(events), [["result", "0", "0"]], "final message")
            equal(events[-1][:2] if events else None, ["ended", "0"], "worker's exit code")
            files = [i for i in items if "D" not in i["Attributes"].split()[0]]
            want_paths = [wine.windows_path(target) + "\\" + i["Path"].replace("/", "\\") for i in files]
            equal(ws.shown_paths(events), want_paths, "paths shown")
            ok(all(e[1] == "sent" for e in events if e[0] == "path"), "a path display was posted, not sent")
            ok(all(e[1] == "posted" for e in events if e[0] == "pos"), "a position was sent, not posted")
            equal(ws.positions(events), expected_positions(items), "positions posted")
            check_tree(source, target)

    with case("two files of one block: 1000 and 2000 bytes"):
        small = os.path.join(root, "small")
        ws.make_tree(small, [("a.bin", noise(1000), 0o644, BASE_TIME), ("b.bin", noise(2000), 0o644, BASE_TIME)])
        archive = ws.seven_zip(os.path.join(root, "small.7z"), small, ["-m0=LZMA2"], items=["a.bin", "b.bin"])
        installer = os.path.join(root, "small.exe")
        wine.pack(ws.HOST, archive, installer)
        target = os.path.join(root, "small-target")
        os.makedirs(target)
        code, events = ws.run_host(installer, target)
        equal(ws.positions(events), [341, 1024], "positions")

    with case("only empty files and directories"):
        hollow = os.path.join(root, "hollow")
        ws.make_tree(hollow, [("e1", b"", 0o644, BASE_TIME), ("d/e2", b"", 0o644, BASE_TIME), ("dir", None, 0o755, BASE_TIME)])
        archive = ws.seven_zip(os.path.join(root, "hollow.7z"), hollow, [])
        installer = os.path.join(root, "hollow.exe")
        wine.pack(ws.HOST, archive, installer)
        target = os.path.join(root, "hollow-target")
        os.makedirs(target)
        code, events = ws.run_host(installer, target)
        equal(ws.finals(events), [["result", "0", "0"]], "final message")
        equal(ws.positions(events), [1024, 1024], "positions for a total of 0")
        equal(sorted(ws.files_below(target)), sorted(ws.files_below(hollow)), "entries written")

    with case("an LZMA2 block whose end byte comes in a read of its own"):
        # 7-Zip stores random bytes in LZMA2's uncompressed chunks, so the
        # packed size follows the size; a few tries reach the one wanted.
        data = noise(65536)
        size, packed = len(data), None
        for _ in range(8):
            entries = [("end.bin", data[:size], 0o644, BASE_TIME)]
            folder = os.path.join(root, "end-byte")
            if os.path.exists(folder):
                shutil.rmtree(folder)
            ws.make_tree(folder, entries)
            archive = ws.seven_zip(os.path.join(root, "end-byte.7z"), folder, ["-m0=LZMA2", "-mf=off"])
            packed = int(ws.listing(archive)[0]["Packed Size"])
            if packed % READ_BYTES == 1:
                break
            size -= (packed - 1) % READ_BYTES
        equal(packed % READ_BYTES, 1, "packed size %d modulo %d" % (packed, READ_BYTES))
        unpacks_whole(root, "end-byte", entries, archive)

    with case("an LZMA2 block packed in pieces by four threads"):
        entries = [("pieces.txt", text(200_000), 0o644, BASE_TIME)]
        folder = os.path.join(root, "pieces")
        ws.make_tree(folder, entries)
        archive = ws.seven_zip(os.path.join(root, "pieces.7z"), folder, ["-m0=LZMA2:c=256k", "-mf=off", "-mmt=4"])
        ok(len(lzma2_pieces(archive)) >= 3, "the stream starts afresh at %s, want three pieces or more",
           lzma2_pieces(archive))
        unpacks_whole(root, "pieces", entries, archive)

    # 7zz a -mtr=off stores no attributes (and -mtm=off no times): every
    # file is written with none. The reader once left the items' attribute
    # fields as the heap held them, and a few hundred files came out
    # read-only, hidden or system.
    many = [("f%03d.txt" % k, text(20), 0o444 if k % 3 == 0 else 0o644, BASE_TIME + k) for k in range(300)]
    bare = os.path.join(root, "bare")
    ws.make_tree(bare, many)
    for name, switches in [("no attributes stored (-mtr=off)", ["-mtr=off"]),
                           ("no attributes, plain header", ["-mtr=off", "-mhc=off"]),
                           ("no attributes and no times", ["-mtr=off", "-mtm=off"])]:
        with case(name):
            archive = ws.seven_zip(os.path.join(root, "bare.7z"), bare, ["-m0=LZMA2"] + switches)
            ok(all("Attributes" not in i or not i["Attributes"] for i in ws.listing(archive)),
               "7zz stored attributes")
            # Made by hand, so the worker's own reading is what shows.
            with open(archive, "rb") as f:
                installer = ws.assemble(ws.HOST, f.read(), os.path.join(root, "bare.exe"))
            target = ws.scratch("worker-archives-bare")
            code, events = ws.run_host(installer, target)
            equal(ws.finals(events), [["result", "0", "0"]], "final message")
            info = ws.tree_info(target)
            equal(len(info), len(many), "files written")
            marked = sorted(rel for rel, (attrib, _, _) in info.items() if attrib & IN_THE_WAY)
            equal(marked, [], "files written read-only, hidden or system")
            if "-mtm=off" not in switches:
                equal(info["f001.txt"][1], ws.filetime_of(os.path.join(bare, "f001.txt")), "last-write time")

    with case("existing files are overwritten"):
        target = os.path.join(root, "lzma2-target")
        with open(os.path.join(target, "readme.txt"), "wb") as f:
            f.write(b"old content that is longer than nothing" * 300)
        installer = os.path.join(root, "lzma2.exe")
        code, events = ws.run_host(installer, target)
        equal(ws.finals(events), [["result", "0", "0"]], "final message")
        check_tree(source, target)
    finish()


main()
