"""Output files that cannot be created or written: the result carries the
system's error code, and what was written before stays."""
import os
import random

import checks
import wine
from checks import case, equal, finish, ok
import worker_support as ws

ROOT = ws.scratch("worker-write-failures")
TIME = 1387756800 * 10**9 + 4200
ERROR_ACCESS_DENIED = 5
ERROR_DISK_FULL = 112
BIG = random.Random(5).randbytes(2 * 1024 * 1024)


def packed(name, entries):
    source = os.path.join(ROOT, name + "-source")
    ws.make_tree(source, entries)
    archive = ws.seven_zip(os.path.join(ROOT, name + ".7z"), source, ["-m0=Copy", "-mf=off"],
                           [e[0] for e in entries])
    out = os.path.join(ROOT, name + ".exe")
    wine.pack(ws.HOST, archive, out)
    return out


def main():
    with case("a folder stands where a file goes"):
        installer = packed("in-the-way", [("a.txt", b"first", 0o644, TIME), ("b.txt", b"second", 0o644, TIME)])
        target = os.path.join(ROOT, "in-the-way-target")
        os.makedirs(os.path.join(target, "b.txt"))
        code, events = ws.run_host(installer, target)
        equal(ws.finals(events), [["result", "9", str(ERROR_ACCESS_DENIED)]], "final messages")
        equal(open(os.path.join(target, "a.txt"), "rb").read(), b"first", "the first item")
        equal(len(ws.positions(events)), 1, "positions posted (none for the failed create)")

    why = wine.mounts_unavailable()
    with case("the disk fills up"):
        if why:
            checks.skip("needs a small tmpfs: " + why)
        else:
            installer = packed("full", [("a.txt", b"fits", 0o644, TIME), ("big.bin", BIG, 0o644, TIME + 100),
                                        ("c.txt", b"never", 0o644, TIME)])
            disk = os.path.join(ROOT, "small-disk")
            # What the disk holds, copied out before the namespace and its mount end.
            kept = os.path.join(ROOT, "small-disk-kept")
            os.makedirs(disk)
            drive = os.path.join(wine.prefix(), "dosdevices", "t:")
            try:
                if os.path.lexists(drive):
                    os.remove(drive)
                os.symlink(disk, drive)
                log = installer + ".log"
                wine.run_mounted(wine.small_tmpfs(disk, "1m"), installer, ["T:\\", wine.windows_path(log)],
                                 after="cp -a %s %s" % wine.quoted(disk, kept))
                events = [line.rstrip("\n").split("\t") for line in open(log, encoding="utf-8")]
                equal(ws.finals(events), [["result", "9", str(ERROR_DISK_FULL)]], "final messages")
                equal(ws.positions(events), [0, 1024 * (4 + len(BIG)) // (4 + len(BIG) + 5)],
                      "positions (the partial file counts whole)")
                partial = os.path.join(kept, "big.bin")
                ok(0 < os.path.getsize(partial) < len(BIG), "partial file has %d bytes", os.path.getsize(partial))
                equal(os.stat(partial).st_mtime_ns // 100, (TIME + 100) // 100, "partial file's last-write time")
                ok(not os.path.exists(os.path.join(kept, "c.txt")), "an item after the failure was written")
            finally:
                if os.path.lexists(drive):
                    os.remove(drive)

    with case("the folder is read-only"):
        if why:
            checks.skip("needs a read-only bind mount: " + why)
        else:
            installer = packed("denied", [("a.txt", b"no room", 0o644, TIME)])
            real = os.path.join(ROOT, "denied-real")
            target = os.path.join(ROOT, "denied-target")
            os.makedirs(real)
            os.makedirs(target)
            log = installer + ".log"
            wine.run_mounted(wine.read_only_bind_mount(real, target),
                             installer, [wine.windows_path(target) + "\\", wine.windows_path(log)])
            events = [line.rstrip("\n").split("\t") for line in open(log, encoding="utf-8")]
            equal(ws.finals(events), [["result", "9", str(ERROR_ACCESS_DENIED)]], "final messages")
            equal(ws.positions(events), [], "positions posted")
            equal(os.listdir(real), [], "entries written")
    finish()


main()
