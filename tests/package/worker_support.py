"""Fixtures for the worker tests: source trees, real 7-Zip archives, installer
files, and a run of the worker host under Wine with its log read back."""
import os
import shutil
import struct
import subprocess
import sys
import zlib

import wine

HOST = os.path.join(wine.WIN32, "tests", "package", "worker_host.exe")
TREE_INFO = os.path.join(wine.WIN32, "tests", "package", "tree_info.exe")
CUSTOMARY = bytes([0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C])
PACKAGE = bytes([0x7A, 0x37, 0xBC, 0xAF, 0x27, 0x1C])
UNIX_EPOCH_AS_FILETIME = 116444736000000000
READONLY = 0x1


# Regression payloads that only the host targets replay, and why: the worker
# would write every item to disk.
HOST_ONLY_REGRESSIONS = {
    "many-one-byte-items-in-one-block.0": "2,000,000 items, each a file the worker would write",
}


def worker_regressions(folder):
    """The regression payloads in folder that the worker tests run, sorted;
    prints the ones left to the host targets."""
    names = []
    for name in sorted(os.listdir(folder)):
        if name in HOST_ONLY_REGRESSIONS:
            print("-- %s: replayed by the host targets only (%s)" % (name, HOST_ONLY_REGRESSIONS[name]))
        else:
            names.append(name)
    return names


def scratch(name):
    path = os.path.join(wine.BUILD, "scratch", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def make_tree(root, entries):
    """entries: (relative path, bytes or None for a directory, mode, mtime in ns)."""
    for rel, data, mode, mtime in entries:
        path = os.path.join(root, rel)
        if data is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
    for rel, data, mode, mtime in sorted(entries, key=lambda e: -e[0].count("/")):
        os.utime(os.path.join(root, rel), ns=(mtime, mtime))


def seven_zip(archive, source, switches, items=(".",)):
    if os.path.exists(archive):
        os.remove(archive)
    done = wine.seven_zip("a", "-bd", "-mmt=1", *switches, archive, *items, cwd=source)
    if done.returncode != 0:
        raise RuntimeError("7zz failed: " + done.stderr + done.stdout)
    return archive


def listing(archive):
    """Items in archive order: dicts of 7zz -slt fields."""
    out = subprocess.run(["7zz", "l", "-slt", archive], stdout=subprocess.PIPE, text=True, check=True).stdout
    items, current = [], None
    body = out.split("----------\n", 1)[1]
    for line in body.splitlines():
        if line.startswith("Path = "):
            current = {}
            items.append(current)
        if current is not None and " = " in line:
            key, value = line.split(" = ", 1)
            current[key] = value
    return items


def assemble(stub, payload, output, size_field="length", signature=PACKAGE):
    """Writes an installer by hand: stub, payload with the given signature,
    and the size field ('length' for the true length, or a number)."""
    with open(stub, "rb") as f:
        image = bytearray(f.read())
    body = signature + payload[6:]
    data = image + body
    value = len(data) if size_field == "length" else size_field
    struct.pack_into("<I", data, 0x7C, value & 0xFFFFFFFF)
    with open(output, "wb") as f:
        f.write(data)
    return output


def start_header(next_offset, next_size, next_crc, major=0, minor=4):
    tail = struct.pack("<QQI", next_offset, next_size, next_crc)
    return CUSTOMARY + bytes([major, minor]) + struct.pack("<I", zlib.crc32(tail)) + tail


def run_host(installer, target, extra_env=None):
    """Runs a packed worker host; returns its events as lists of fields."""
    log = installer + ".log"
    if os.path.exists(log):
        os.remove(log)
    folder = wine.windows_path(target) + "\\"
    done = wine.run(installer, [folder, wine.windows_path(log)], extra_env=extra_env)
    events = []
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            events = [line.rstrip("\n").split("\t") for line in f]
    return done.returncode, events


def finals(events):
    return [e for e in events if e[0] in ("result", "size")]


def shown_paths(events):
    return [e[2] for e in events if e[0] == "path"]


def positions(events):
    return [int(e[2]) for e in events if e[0] == "pos"]


def tree_info(folder):
    out = folder.rstrip("/") + ".tree"
    wine.run(TREE_INFO, [wine.windows_path(folder), wine.windows_path(out)], check=True)
    entries = {}
    with open(out, encoding="utf-8") as f:
        for line in f:
            rel, attrib, mtime, size = line.rstrip("\n").split("\t")
            entries[rel] = (int(attrib, 16), int(mtime, 16), int(size))
    os.remove(out)
    return entries


def filetime_of(path):
    return os.stat(path).st_mtime_ns // 100 + UNIX_EPOCH_AS_FILETIME


def files_below(root):
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            found[rel] = None if os.path.isdir(path) else open(path, "rb").read()
    return found


def _number(n):
    """7z's variable-length number."""
    for extra in range(9):
        if extra == 8 or n < (1 << (7 * (extra + 1))):
            break
    if extra == 0:
        return bytes([n])
    first = (0xFF00 >> extra) & 0xFF
    if extra < 8:
        first |= n >> (8 * extra)
    return bytes([first]) + (n & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")


def _bits(flags):
    out = bytearray((len(flags) + 7) // 8)
    for k, flag in enumerate(flags):
        if flag:
            out[k // 8] |= 0x80 >> (k % 8)
    return bytes(out)


def _vector(values, width):
    defined = [v is not None for v in values]
    head = b"\x01" if all(defined) else b"\x00" + _bits(defined)
    return head + b"\x00" + b"".join(v.to_bytes(width, "little") for v in values if v is not None)


def move_empty_items_last(archive):
    """Rewrites a plain-header archive of the real 7-Zip so that its items
    without data (directories, empty files) follow every item with data, as
    in the released payload. 7-Zip itself always lists them first."""
    sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "build"))
    import sevenzip_header as sz
    data = open(archive, "rb").read()
    offset, size = struct.unpack_from("<QQ", data, 12)
    header = data[32 + offset:32 + offset + size]
    r = sz.Reader(header)
    assert r.number() == sz.K_HEADER, "plain header expected (-mhc=off)"
    while True:
        kind = r.number()
        if kind == sz.K_MAIN_STREAMS:
            sz.read_streams_info(r)
        elif kind == sz.K_FILES_INFO:
            start = r.at - 1
            files, _ = sz.read_files_info(r)
            end = r.at
            break
        else:
            raise AssertionError("unexpected header property %d" % kind)
    order = [f for f in files if f["has_stream"]] + [f for f in files if not f["has_stream"]]
    empty = [f for f in order if not f["has_stream"]]
    props = [(sz.K_EMPTY_STREAM, _bits([not f["has_stream"] for f in order])),
             (sz.K_EMPTY_FILE, _bits([f["empty_file"] for f in empty])),
             (sz.K_NAME, b"\x00" + b"".join((f["name"] + "\0").encode("utf-16-le") for f in order)),
             (sz.K_MTIME, _vector([f.get("mtime") for f in order], 8)),
             (sz.K_WIN_ATTRIBUTES, _vector([f.get("attributes") for f in order], 4))]
    body = bytes([sz.K_FILES_INFO]) + _number(len(order))
    for kind, value in props:
        body += bytes([kind]) + _number(len(value)) + value
    body += b"\x00"
    header = header[:start] + body + header[end:]
    rewritten = data[:6] + start_header(offset, len(header), zlib.crc32(header), data[6], data[7])[6:] + \
        data[32:32 + offset] + header
    with open(archive, "wb") as f:
        f.write(rewritten)
    return archive
