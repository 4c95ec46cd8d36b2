"""Archives and installer files the worker must refuse, each with its result
code, and what it may have written by then."""
import os
import struct
import zlib

import wine
from checks import case, equal, finish, ok
import worker_support as ws

ROOT = ws.scratch("worker-refusals")
SOURCE = os.path.join(ROOT, "source")
TIME = 1387756800 * 10**9


def archive_of(name, switches, entries=None, items=None):
    source = os.path.join(ROOT, name + "-source")
    ws.make_tree(source, entries or [("a.txt", b"first file\n" * 40, 0o644, TIME),
                                     ("b.txt", b"second file\n" * 50, 0o644, TIME),
                                     ("c.txt", b"third file\n" * 60, 0o644, TIME)])
    archive = ws.seven_zip(os.path.join(ROOT, name + ".7z"), source, switches, items or ["a.txt", "b.txt", "c.txt"])
    with open(archive, "rb") as f:
        return f.read(), archive


def installer(name, payload, **options):
    return ws.assemble(ws.HOST, payload, os.path.join(ROOT, name + ".exe"), **options)


def with_byte(data, at, value):
    data = bytearray(data)
    data[at] = value
    return bytes(data)


def rewrite_header(payload, old, new):
    """Replaces text in a plain header and renews both CRCs."""
    offset, size = struct.unpack_from("<QQ", payload, 12)
    start = 32 + offset
    header = payload[start:start + size]
    old16, new16 = old.encode("utf-16-le"), new.encode("utf-16-le")
    assert len(old16) == len(new16) and header.count(old16) == 1, (old, new)
    header = header.replace(old16, new16)
    return payload[:6] + ws.start_header(offset, size, zlib.crc32(header))[6:] + payload[32:start] + header


def coded(name, method):
    return lambda: installer(name, archive_of(name, method)[0])


def unsafe(name, placeholder, evil):
    def build():
        entries = [("ok.txt", b"harmless", 0o644, TIME), (placeholder, b"evil", 0o644, TIME)]
        payload, _ = archive_of(name, ["-m0=LZMA2", "-mhc=off"], entries, ["ok.txt", placeholder])
        return installer(name, rewrite_header(payload, placeholder, evil))
    return build


def truncated(name, keep):
    def build():
        payload, _ = archive_of(name, ["-m0=LZMA2"])
        return installer(name, payload[:keep] if keep > 0 else payload[:keep], size_field=0)
    return build


def crc_error_in_second_item():
    payload, archive = archive_of("crc-item", ["-m0=Copy", "-mf=off", "-ms=off"])
    first = int(ws.listing(archive)[0]["Size"])
    return installer("crc-item", with_byte(payload, 32 + first + 5, payload[32 + first + 5] ^ 0xFF), size_field=0)


def too_long_name():
    levels = ["L%d" % k + "a" * 198 for k in range(5)]
    rel = "/".join(levels) + "/file.txt"
    payload, _ = archive_of("too-long", ["-m0=LZMA2"], [("ok.txt", b"x", 0o644, TIME), (rel, b"deep", 0o644, TIME)],
                            ["ok.txt", rel])
    return installer("too-long", payload)


def real_archive(name, files, switches, links=()):
    """An installer of a real 7zz archive of files {name: bytes} and symbolic
    links [(link, target)], made by hand: the packer refuses what follows."""
    source = os.path.join(ROOT, name + "-source")
    os.makedirs(source)
    for rel, data in files.items():
        with open(os.path.join(source, rel), "wb") as f:
            f.write(data)
    for link, target in links:
        os.symlink(target, os.path.join(source, link))
    archive = ws.seven_zip(os.path.join(ROOT, name + ".7z"), source, switches)
    with open(archive, "rb") as f:
        return installer(name, f.read())


def empty_archive():
    return installer("empty", ws.start_header(0, 0, 0))


def size_mismatch(extra):
    def build():
        payload, _ = archive_of("size-%d" % extra, ["-m0=LZMA2"])
        path = installer("size-%d" % extra, payload)
        with open(path, "ab") as f:
            f.write(b"\0" * extra)
        return path
    return build


# name, installer builder, final messages, may anything be written
CASES = [
    ("PPMd", coded("ppmd", ["-m0=PPMd"]), [["result", "4", "0"]]),
    ("Delta", coded("delta", ["-m0=Delta:4", "-m1=LZMA2"]), [["result", "4", "0"]]),
    ("BZip2", coded("bzip2", ["-m0=BZip2"]), [["result", "4", "0"]]),
    ("encrypted data", coded("aes", ["-m0=LZMA2", "-mf=off", "-psecret"]), [["result", "4", "0"]]),
    ("encrypted header", coded("aes-header", ["-m0=LZMA2", "-psecret", "-mhe=on"]), [["result", "4", "0"]]),
    ("customary signature", lambda: installer("customary", archive_of("customary", [])[0], signature=ws.CUSTOMARY),
     [["result", "17", "0"]]),
    ("major version 1", lambda: installer("major", with_byte(archive_of("major", [])[0], 6, 1)), [["result", "4", "0"]]),
    ("start header CRC", lambda: installer("start-crc", with_byte(archive_of("start-crc", [])[0], 9, 0x55)),
     [["result", "3", "0"]]),
    ("next header CRC", lambda: installer("next-crc", (lambda p: with_byte(p, len(p) - 3, p[-3] ^ 1))(
        archive_of("next-crc", ["-mhc=off"])[0])), [["result", "16", "0"]]),
    ("truncated after the start header", truncated("cut-tail", -10), [["result", "6", "0"]]),
    ("truncated inside the start header", truncated("cut-head", 20), [["result", "17", "0"]]),
    ("empty archive", empty_archive, [["result", "0", "0"]]),
    ("name leaves the folder: ..", unsafe("dotdot", "xx/evil.txt", "../evil.txt"), [["result", "16", "0"]]),
    ("name leaves the folder: absolute", unsafe("slash", "xevil.txt", "/evil.txt"), [["result", "16", "0"]]),
    ("name leaves the folder: backslash", unsafe("backslash", "xevil.txt", "\\evil.txt"), [["result", "16", "0"]]),
    ("name leaves the folder: drive", unsafe("drive", "xxevil.txt", "C:evil.txt"), [["result", "16", "0"]]),
    ("name with a stream colon", unsafe("stream", "evil.txtxads", "evil.txt:ads"), [["result", "16", "0"]]),
    ("name with a . level", unsafe("dot", "a/x/evil.txt", "a/./evil.txt"), [["result", "16", "0"]]),
    ("name with empty levels", unsafe("emptylevel", "a/x/evil.txt", "a///evil.txt"), [["result", "16", "0"]]),
    ("name with a \\..\\ level", unsafe("backdots", "axxxxevil.txt", "a\\..\\evil.txt"), [["result", "16", "0"]]),
    ("name too long for the path buffer", too_long_name, [["result", "16", "0"]]),
    # 7zz on Linux stores a backslash as part of a name; the worker would
    # have made no folder for it and failed at the file with 9, 3.
    ("name holding a backslash, from 7zz", lambda: real_archive("linux-backslash", {"a\\b.txt": b"x"}, []),
     [["result", "16", "0"]]),
    # A link stored with -snl installed as a file holding its target's path.
    ("symbolic link stored with -snl", lambda: real_archive("link", {"t.txt": b"target"}, ["-snl"],
                                                           [("l.txt", "t.txt")]), [["result", "4", "0"]]),
    ("size field differs from the length", size_mismatch(1), "size"),
]


def main():
    for name, build, want in CASES:
        with case(name):
            path = build()
            target = os.path.join(ROOT, "target-" + str(abs(hash(name))))
            os.makedirs(target)
            code, events = ws.run_host(path, target)
            if want == "size":
                want = [["size", str(struct.unpack_from("<I", open(path, "rb").read(), 0x7C)[0]), "0"]]
            equal(ws.finals(events), want, "final messages")
            equal(events[-1][:2] if events else None, ["ended", "0"], "worker's exit code")
            equal(ws.shown_paths(events), [], "paths shown")
            equal(ws.positions(events), [], "positions posted")
            equal(sorted(ws.files_below(target)), [], "entries written")
            ok(not os.path.exists(os.path.join(ROOT, "evil.txt")), "a file was written outside the target folder")

    with case("update archive: anti-items leave the game's files as they are"):
        # 7zz u marks the files deleted since the base archive as anti-items;
        # 7zz x deletes them. The worker refuses the archive before it writes
        # anything: the files stay, bytes and times, and the new one is not made.
        source = os.path.join(ROOT, "update-source")
        ws.make_tree(source, [("keep.txt", b"kept", 0o644, TIME), ("gone.txt", b"to go", 0o644, TIME),
                              ("d/gone2.txt", b"to go too", 0o644, TIME)])
        base, diff = os.path.join(ROOT, "update-base.7z"), os.path.join(ROOT, "update-diff.7z")
        ws.seven_zip(base, source, [])
        os.remove(os.path.join(source, "gone.txt"))
        os.remove(os.path.join(source, "d", "gone2.txt"))
        ws.make_tree(source, [("new.txt", b"new", 0o644, TIME)])
        done = wine.seven_zip("u", "-bd", base, "-u-", "-up0q3r2x2y2z0w2!" + diff, ".", cwd=source)
        equal(done.returncode, 0, "7zz u exit code (%s)" % done.stderr.strip())
        anti = [i["Path"] for i in ws.listing(diff) if i.get("Anti") == "+"]
        equal(sorted(anti), ["d/gone2.txt", "gone.txt"], "anti-items 7zz wrote")
        target = os.path.join(ROOT, "target-update")
        game = [("gone.txt", b"the player's file\n" * 30, 0o644, TIME + 100),
                ("d/gone2.txt", b"another of the player's files\n" * 20, 0o644, TIME + 200)]
        ws.make_tree(target, game)
        before = {rel: (data, ws.filetime_of(os.path.join(target, rel))) for rel, data, _, _ in game}
        with open(diff, "rb") as f:
            code, events = ws.run_host(installer("update", f.read()), target)
        equal(ws.finals(events), [["result", "4", "0"]], "final messages")
        equal(ws.shown_paths(events), [], "paths shown")
        equal(sorted(ws.files_below(target)), ["d", "d/gone2.txt", "gone.txt"], "entries in the game folder")
        for rel, (data, mtime) in before.items():
            path = os.path.join(target, rel)
            ok(open(path, "rb").read() == data, "%s: %d bytes now, want its %d as before", rel, os.path.getsize(path),
               len(data))
            equal(ws.filetime_of(path), mtime, rel + " last-write time")

    with case("CRC error in the second item"):
        target = os.path.join(ROOT, "target-crc")
        os.makedirs(target)
        code, events = ws.run_host(crc_error_in_second_item(), target)
        equal(ws.finals(events), [["result", "3", "0"]], "final messages")
        equal(sorted(ws.files_below(target)), ["a.txt"], "entries written")
        equal(open(os.path.join(target, "a.txt"), "rb").read(), b"first file\n" * 40, "the first item")
        equal(len(ws.positions(events)), 1, "positions posted")

    for name, extra, field in [("size field 0, bytes after the archive", 7, 0),
                               ("length 2^32 more than the size field", None, "length")]:
        with case(name):
            payload, _ = archive_of("pass-" + str(extra), ["-m0=LZMA2"])
            path = installer("pass-" + str(extra), payload, size_field=field)
            if extra:
                with open(path, "ab") as f:
                    f.write(b"\0" * extra)
            else:
                os.truncate(path, os.path.getsize(path) + (1 << 32))  # sparse
            target = os.path.join(ROOT, "target-pass-" + str(extra))
            os.makedirs(target)
            code, events = ws.run_host(path, target)
            os.truncate(path, 0)
            equal(ws.finals(events), [["result", "0", "0"]], "final messages")
            equal(sorted(ws.files_below(target)), ["a.txt", "b.txt", "c.txt"], "entries written")

    with case("module path cut at 260 units"):
        payload, _ = archive_of("deep", ["-m0=LZMA2"])
        deep = os.path.join(ROOT, *(["d" * 60] * 5))
        os.makedirs(deep)
        path = ws.assemble(ws.HOST, payload, os.path.join(deep, "case.exe"))
        ok(len(wine.windows_path(path)) >= 260, "path of %d units is not long enough", len(wine.windows_path(path)))
        target = os.path.join(ROOT, "target-deep")
        os.makedirs(target)
        code, events = ws.run_host(path, target)
        equal(ws.finals(events), [["result", "8", "0"]], "final messages")
        equal(sorted(ws.files_below(target)), [], "entries written")
    finish()


main()
