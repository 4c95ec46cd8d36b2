"""Fixtures for the worker tests: source trees, real 7-Zip archives, installer
files, and a run of the worker host under Wine with its log read back."""
import os
import shutil
import struct
import subprocess
import zlib

import wine

HOST = os.path.join(wine.WIN32, "tests", "package", "worker_host.exe")
TREE_INFO = os.path.join(wine.WIN32, "tests", "package", "tree_info.exe")
CUSTOMARY = bytes([0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C])
PACKAGE = bytes([0x7A, 0x37, 0xBC, 0xAF, 0x27, 0x1C])
UNIX_EPOCH_AS_FILETIME = 116444736000000000
READONLY = 0x1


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
