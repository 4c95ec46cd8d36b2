"""Files already in the target folder. One left read-only, hidden or system
(by an earlier install, a copy from a CD, the user) is overwritten, as the
patch promises; a folder in its place, a file that a running program holds
open and a read-only medium still fail with the system's error and keep the
file as it was.

The worker runs as a plain user: Wine maps the read-only attribute to the Unix
write permission, which root does not need. Windows refuses to replace hidden
and system files too; Wine replaces them, so only the rows with the read-only
attribute show the refusal here, and the others that clearing all three
changes nothing else."""
import os
import shutil

import checks
import wine
from checks import case, equal, ok
import worker_support as ws

ROOT = ws.scratch("worker-overwrite")
TIME = 1387756800 * 10**9 + 4200
OLD, NEW = b"the file before the patch\n", b"patched contents\n" * 50
READONLY, HIDDEN, SYSTEM, DIRECTORY = 0x1, 0x2, 0x4, 0x10
IN_THE_WAY = READONLY | HIDDEN | SYSTEM
ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION = 5, 32
PLAIN_USER_UNAVAILABLE = wine.mounts_unavailable(plain_user=True) if os.geteuid() == 0 else None

# name, attributes of the file already there
ROWS = [
    ("read-only", READONLY),
    ("hidden", HIDDEN),
    ("system", SYSTEM),
    ("read-only and hidden", READONLY | HIDDEN),
    ("hidden and system", HIDDEN | SYSTEM),
    ("read-only and system", READONLY | SYSTEM),
    ("read-only, hidden and system", READONLY | HIDDEN | SYSTEM),
]


def packed(name, entries):
    source = os.path.join(ROOT, name + "-source")
    ws.make_tree(source, entries)
    archive = ws.seven_zip(os.path.join(ROOT, name + ".7z"), source, ["-m0=Copy", "-mf=off"], [e[0] for e in entries])
    out = os.path.join(ROOT, name + ".exe")
    done = wine.pack(ws.HOST, archive, out)
    if done.returncode != 0:
        raise RuntimeError("installer-pack failed: " + done.stderr)
    return out


def set_attributes(path, attributes):
    """Adds the attributes through Wine, as Windows programs see them (Wine's
    attrib takes one switch per call). Read-only comes last: for a plain user
    Wine keeps hidden and system in an extended attribute, which it can no
    longer write once the file is read-only."""
    for bit, switch in ((HIDDEN, "+h"), (SYSTEM, "+s"), (READONLY, "+r")):
        if attributes & bit:
            wine.run("attrib", [switch, wine.windows_path(path)], check=True)


def attributes_of(folder, name):
    return ws.tree_info(folder)[name][0]


def contents(file_or_bytes):
    """Length and first line, enough to tell the old file from the new."""
    data = file_or_bytes if isinstance(file_or_bytes, bytes) else open(file_or_bytes, "rb").read()
    return len(data), data.split(b"\n", 1)[0]


def events_of(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f]


def plain_user_run(installer, target):
    """The worker host's events from a run as a plain user."""
    log = installer + ".log"
    if os.path.exists(log):
        os.remove(log)
    if PLAIN_USER_UNAVAILABLE:
        wine.run(installer, [wine.windows_path(target) + "\\", wine.windows_path(log)])
    else:
        wine.run_as_plain_user(installer, [wine.windows_path(target) + "\\", wine.windows_path(log)])
    return events_of(log)


def old_file(folder, name, attributes):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(OLD)
    set_attributes(os.path.join(folder, name), attributes)
    equal(attributes_of(folder, name) & (IN_THE_WAY | DIRECTORY), attributes, "attributes before the install")


def main():
    entries = [("a.txt", NEW, 0o644, TIME), ("b.txt", b"second\n", 0o644, TIME)]
    installer = packed("patch", entries)
    fresh = os.path.join(ROOT, "fresh")
    os.makedirs(fresh)
    code, events = ws.run_host(installer, fresh)
    equal(ws.finals(events), [["result", "0", "0"]], "install into an empty folder")
    want = ws.tree_info(fresh)

    for name, attributes in ROWS:
        with case(name):
            if PLAIN_USER_UNAVAILABLE and attributes & READONLY:
                checks.skip("root writes read-only files anyway and cannot run Wine as a plain user here: "
                            + PLAIN_USER_UNAVAILABLE)
                continue
            target = os.path.join(ROOT, name)
            old_file(target, "a.txt", attributes)
            events = plain_user_run(installer, target)
            equal(ws.finals(events), [["result", "0", "0"]], "final messages")
            equal(contents(os.path.join(target, "a.txt")), contents(NEW), "contents of a.txt")
            equal(ws.tree_info(target), want, "attributes, times and sizes as after a fresh install")

    with case("a hidden read-only folder stands where a file goes"):
        target = os.path.join(ROOT, "folder in the way")
        os.makedirs(os.path.join(target, "a.txt"))
        set_attributes(os.path.join(target, "a.txt"), READONLY | HIDDEN)
        before = attributes_of(target, "a.txt")
        code, events = ws.run_host(installer, target)
        equal(ws.finals(events), [["result", "9", str(ERROR_ACCESS_DENIED)]], "final messages")
        equal(attributes_of(target, "a.txt"), before, "the folder's attributes")

    with case("a read-only file that a running program holds open"):
        # The running program is the installer itself, over its own file in
        # the target folder: it holds its file open to read the payload.
        target = os.path.join(ROOT, "held open")
        os.makedirs(target)
        held = os.path.join(target, "setup.exe")
        shutil.copyfile(packed("held", [("setup.exe", NEW, 0o644, TIME)]), held)
        set_attributes(held, READONLY)
        before = open(held, "rb").read()
        events = plain_user_run(held, target)
        equal(ws.finals(events), [["result", "9", str(ERROR_SHARING_VIOLATION)]], "final messages")
        ok(open(held, "rb").read() == before, "the program's file changed")
        equal(attributes_of(target, "setup.exe") & IN_THE_WAY, READONLY, "attributes put back")

    with case("a read-only file on a read-only medium"):
        why = wine.mounts_unavailable()
        if why:
            checks.skip("needs a read-only bind mount: " + why)
        else:
            real = os.path.join(ROOT, "medium-real")
            medium = os.path.join(ROOT, "medium")
            old_file(real, "a.txt", READONLY | HIDDEN)
            os.makedirs(medium)
            log = os.path.join(ROOT, "medium.log")
            done = wine.run_mounted(wine.read_only_bind_mount(real, medium),
                                    installer, [wine.windows_path(medium) + "\\", wine.windows_path(log)])
            equal(done.returncode, 0, "exit code (%s)" % done.stderr.decode("utf-8", "replace").strip()[-300:])
            equal(ws.finals(events_of(log)), [["result", "9", str(ERROR_ACCESS_DENIED)]], "final messages")
            equal(contents(os.path.join(real, "a.txt")), contents(OLD), "contents of a.txt")
            equal(attributes_of(real, "a.txt") & IN_THE_WAY, READONLY | HIDDEN, "attributes of a.txt")
    checks.finish()


main()
