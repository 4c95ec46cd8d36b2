"""Signatures added after the build, through the worker host under Wine. The
size field holds the unsigned length; a file that is longer passes the size
check only when the rest is zero padding to 8 bytes and then one well-formed
certificate table reaching the file's end, as the security directory names
it. Signed by the publishers' tools (osslsigncode: signed, re-signed with
another key, a nested signature, an unauthenticated blob; sbsign: unpadded
entries, a second entry; a time stamp added later), at every unsigned
length modulo 8, the worker
unpacks everything. Cut short, extended, with the signature removed, or with
the directory or a table entry changed by hand, it posts the size error with
the field's value and writes nothing."""
import os
import struct
import subprocess
import sys

import wine
from checks import case, equal, finish, ok
import worker_support as ws

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "build"))
import signing_support as signing  # noqa: E402

ROOT = ws.scratch("worker-signatures")
KEYS = signing.make_keys(os.path.join(ROOT, "keys"))
TIME = 1387756800 * 10**9
ENTRIES = [("a.txt", b"first file\n" * 40, 0o644, TIME), ("sub/b.dat", bytes(range(256)) * 9, 0o644, TIME)]
WANT_FILES = ["a.txt", "sub", "sub/b.dat"]
SOURCE = os.path.join(ROOT, "source")
ws.make_tree(SOURCE, ENTRIES)
with open(ws.seven_zip(os.path.join(ROOT, "payload.7z"), SOURCE, ["-m0=LZMA2"], ["a.txt", "sub"]), "rb") as f:
    PAYLOAD = f.read()
# The directory entries' offsets in the optional header of a PE32.
NUMBER_OF_RVA_AND_SIZES = 0x5C
SECURITY_DIRECTORY = 0x60 + 4 * 8


def unsigned(name, padding):
    """The installer with padding zero bytes after the archive, its size field
    the length: unsigned lengths of every remainder modulo 8."""
    path = os.path.join(ROOT, name + ".exe")
    ws.assemble(ws.HOST, PAYLOAD + bytes(padding), path)
    return path


def signed(name, source=None, *options, p12="code.p12"):
    source = source or unsigned(name + "-unsigned", 3)
    path = os.path.join(ROOT, name + ".exe")
    status, text = signing.sign(source, path, KEYS[p12], *options, password_file=KEYS["password"])
    if not equal(status, 0, "osslsigncode sign exit status (%s)" % text.strip()[-200:]):
        return None
    return path


def sbsigned(name, source):
    path = os.path.join(ROOT, name + ".exe")
    status, text = signing.sbsign(source, path, KEYS["code3072.key"], KEYS["code3072.pem"])
    if not equal(status, 0, "sbsign exit status (%s)" % text.strip()[-200:]):
        return None
    return path


def optional_header(data):
    return struct.unpack_from("<I", data, 0x3C)[0] + 0x18


def changed(name, source, change):
    """A copy of source with change(bytearray) applied: what a hand, not a
    signing tool, did to the file."""
    if source is None:
        return None
    with open(source, "rb") as f:
        data = bytearray(f.read())
    data = change(data) or data
    path = os.path.join(ROOT, name + ".exe")
    with open(path, "wb") as f:
        f.write(data)
    return path


def directory(data):
    return struct.unpack_from("<II", data, optional_header(data) + SECURITY_DIRECTORY)


def set_directory(data, offset, size):
    struct.pack_into("<II", data, optional_header(data) + SECURITY_DIRECTORY, offset, size)


def set_entry(data, field_offset, fmt, value):
    offset, _ = directory(data)
    struct.pack_into(fmt, data, offset + field_offset, value)


def moved_table(shift):
    """The table shift bytes later (zeros before it), the directory following it."""
    def change(data):
        offset, size = directory(data)
        data[offset:offset] = bytes(shift)
        set_directory(data, offset + shift, size)
    return change


def unrounded_table(data):
    """The table right at the size field, not at the next 8-byte boundary."""
    field = struct.unpack_from("<I", data, 0x7C)[0]
    offset, size = directory(data)
    del data[field:offset]
    set_directory(data, field, size)


def table_of(entries):
    """The signed file's table replaced by entries (each dwLength, content)."""
    def change(data):
        offset, _ = directory(data)
        table = b"".join(struct.pack("<IHH", length, 0x0200, 2) + content + bytes(-len(content) % 8)
                         for length, content in entries)
        data[offset:] = table
        set_directory(data, offset, len(table))
    return change


def appended(extra, grow_directory=False):
    def change(data):
        data += extra
        if grow_directory:
            offset, size = directory(data)
            set_directory(data, offset, size + len(extra))
    return change


def cut(keep):
    def change(data):
        del data[keep(data):]
    return change


def osslsigncode(name, command, *options):
    """osslsigncode COMMAND [options] -in SOURCE -out NAME.exe (the source last)."""
    path = os.path.join(ROOT, name + ".exe")
    done = subprocess.run(["osslsigncode", command, *options[:-1], "-in", options[-1], "-out", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    return path if equal(done.returncode, 0, "osslsigncode %s exit status (%s)" % (command, done.stdout[-200:])) \
        else None


def field_of(path):
    with open(path, "rb") as f:
        f.seek(0x7C)
        return struct.unpack("<I", f.read(4))[0]


def check(name, path, want):
    """Runs the worker host on path: 'installs' (every file, result 0) or
    'size' (the size error with the field's value, nothing written)."""
    with case(name):
        if path is None:
            ok(False, "the file to try was not made")
            return
        target = os.path.join(ROOT, "target-" + os.path.basename(path)[:-4])
        os.makedirs(target)
        code, events = ws.run_host(path, target)
        offset, size = signing.certificate_table(path)
        where = "length %d, size field %d, table %d+%d" % (os.path.getsize(path), field_of(path), offset, size)
        if want == "installs":
            equal(ws.finals(events), [["result", "0", "0"]], "final messages (%s)" % where)
            equal(sorted(ws.files_below(target)), WANT_FILES, "entries written")
        else:
            equal(ws.finals(events), [["size", str(field_of(path)), "0"]], "final messages (%s)" % where)
            equal(sorted(ws.files_below(target)), [], "entries written")
        equal(events[-1][:2] if events else None, ["ended", "0"], "worker's exit code")


def main():
    # Every unsigned length modulo 8: padding of 0 to 7 bytes before the table.
    for padding in range(8):
        source = unsigned("plain-%d" % padding, padding)
        check("unsigned, length %d modulo 8" % (os.path.getsize(source) % 8), source, "installs")
        check("signed by osslsigncode, unsigned length %d modulo 8" % (os.path.getsize(source) % 8),
              signed("signed-%d" % padding, source), "installs")

    base = signed("base")
    with open(base, "rb") as f:
        field = struct.unpack_from("<I", f.read(0x80), 0x7C)[0]
    ok(field % 8 != 0, "the base's unsigned length %d leaves no padding before its table", field)
    two = sbsigned("sbsign-over-osslsigncode", base)
    if two:
        equal(len(signing.table_entries(two)), 2, "entries after sbsign on a signed file")
    entry = lambda length: (length, bytes(length - 8))  # noqa: E731
    # name, the file, what the worker must do
    cases = [
        ("re-signed by osslsigncode with another key", signed("resigned", base, p12="code3072.p12"), "installs"),
        ("a nested SHA-256 signature after a SHA-1 one", signed("nested", signed("sha1", None, "-h", "sha1"),
                                                                "-nest"), "installs"),
        ("an unauthenticated blob added by osslsigncode",
         osslsigncode("blob", "add", "-addUnauthenticatedBlob", base), "installs"),
        ("signed by sbsign (the entry's length unpadded)", sbsigned("sbsign", unsigned("sbsign-unsigned", 5)),
         "installs"),
        ("sbsign over osslsigncode (two entries)", two, "installs"),
        ("16 entries", changed("entries-16", base, table_of([entry(24)] * 16)), "installs"),
        ("size field holding the signed length (as earlier builds wrote it)",
         changed("whole-length", base, lambda d: struct.pack_into("<I", d, 0x7C, len(d))), "installs"),

        ("a signed download cut short in the payload",
         changed("cut-payload", base, cut(lambda d: field - len(PAYLOAD) // 2)),
         "size"),
        ("the last byte cut off", changed("cut-1", base, cut(lambda d: len(d) - 1)), "size"),
        ("cut inside the table", changed("cut-table", base, cut(lambda d: directory(d)[0] + 100)), "size"),
        ("the table cut off, its padding left", changed("cut-padding", base, cut(lambda d: directory(d)[0])), "size"),
        ("the signature removed by osslsigncode", osslsigncode("removed", "remove-signature", base), "size"),
        ("one byte appended", changed("extended-1", base, appended(b"\0")), "size"),
        ("eight zero bytes appended", changed("extended-8", base, appended(bytes(8))), "size"),
        ("eight zero bytes appended inside the directory's size",
         changed("extended-8-named", base, appended(bytes(8), True)), "size"),
        ("a 4 KiB block appended", changed("extended-4k", base, appended(b"\xff" * 4096)), "size"),
        ("the table 8 bytes past the size field's boundary", changed("moved-8", base, moved_table(8)), "size"),
        ("the table at the size field, not rounded up", changed("unrounded", base, unrounded_table), "size"),
        ("a non-zero byte in the padding", changed("padding", base, lambda d: d.__setitem__(field, 1)), "size"),
        ("no security directory entry", changed("no-entry", base, lambda d: set_directory(d, 0, 0)), "size"),
        ("directory size 0", changed("entry-size-0", base, lambda d: set_directory(d, directory(d)[0], 0)), "size"),
        ("directory size 8 short of the end",
         changed("entry-short", base, lambda d: set_directory(d, directory(d)[0], directory(d)[1] - 8)), "size"),
        ("directory size 0xFFFFFFFF",
         changed("entry-huge", base, lambda d: set_directory(d, directory(d)[0], 0xFFFFFFFF)), "size"),
        ("four data directories only", changed("four-directories", base, lambda d: struct.pack_into(
            "<I", d, optional_header(d) + NUMBER_OF_RVA_AND_SIZES, 4)), "size"),
        ("dwLength 0", changed("length-0", base, lambda d: set_entry(d, 0, "<I", 0)), "size"),
        ("dwLength 8 (a header alone)", changed("length-8", base, lambda d: set_entry(d, 0, "<I", 8)), "size"),
        ("dwLength past the end", changed("length-past", base, lambda d: set_entry(d, 0, "<I", directory(d)[1] + 1)),
         "size"),
        ("dwLength 0xFFFFFFF9 (zero when rounded in 32 bits)",
         changed("length-wraps", base, lambda d: set_entry(d, 0, "<I", 0xFFFFFFF9)), "size"),
        ("revision 1.0", changed("revision", base, lambda d: set_entry(d, 4, "<H", 0x0100)), "size"),
        ("type X.509 certificate", changed("type", base, lambda d: set_entry(d, 6, "<H", 0x0001)), "size"),
        ("the second entry's type changed", changed("second-type", two, lambda d: struct.pack_into(
            "<H", d, signing_entries_second(d) + 6, 0x0001)) if two else None, "size"),
        ("17 entries", changed("entries-17", base, table_of([entry(24)] * 17)), "size"),
        ("a zero entry after a whole one", changed("zero-entry", base, table_of([entry(64), (0, bytes(8))])), "size"),
    ]
    server = signing.TimeStampServer(os.path.dirname(KEYS["ca.pem"]), lambda number: "long")
    cases.insert(4, ("a time stamp added by osslsigncode add -ts",
                     osslsigncode("stamped", "add", "-ts", server.url, base), "installs"))
    server.close()
    for name, path, want in cases:
        check(name, path, want)
    finish()


def signing_entries_second(data):
    """File offset of the second entry of a table of at least two."""
    offset, _ = directory(data)
    length = struct.unpack_from("<I", data, offset)[0]
    return offset + ((length + 7) & ~7)


main()
