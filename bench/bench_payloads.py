"""Patch folders for the installer benchmark, made from a fixed random sequence so every run
measures the same bytes, and packed by scripts/make-installer.

Shapes: "files", about 4,000 files of a game patch (scripts and text,
images, a few executables) in a tree of folders; "small", the same with
5,000 files; "large", three big files
(two data archives and an executable); "mixed", a patch of real files taken
from this machine (text, pictures, PE files, other binaries and
already-compressed archives), so it holds the redundancy real data has and
depends on what the machine has installed; "random", files of random bytes
that nothing compresses. Sizes are given in MB of file data.
"""
import glob
import hashlib
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MAKE_INSTALLER = os.path.join(SOURCE, "scripts", "make-installer")
sys.path.insert(0, os.path.join(SOURCE, "tests", "build"))
MB = 1 << 20
FILE_COUNT = 4000
SMALL_FILE_COUNT = 5000
LAUNCHER = "PernoctaliumCHS.exe"
# Wine's own DLLs: real x86 code for the executables' BCJ2 block.
PE_SOURCES = "/usr/lib/i386-linux-gnu/wine/i386-windows/*.dll"
# Text: 16 letters and spaces, which LZMA packs to about half, as it does scripts.
TEXT_ALPHABET = bytes(b"etaoinshrdlucmfw   "[i % 19] for i in range(256))
# Bump when the layout below changes, so cached payloads are made again.
LAYOUT_VERSION = 1


def _random_bytes(rng, size):
    # randbytes takes at most 2 GiB of bits at a time.
    chunk = 64 * MB
    return b"".join(rng.randbytes(min(chunk, size - at)) for at in range(0, size, chunk))


def _text(rng, size):
    return _random_bytes(rng, size).translate(TEXT_ALPHABET)


def _picture(rng, size):
    # Already-compressed image data: LZMA cannot shrink it.
    return _random_bytes(rng, size)


def _executables():
    """(name, bytes) of real PE files, largest first, cycled as needed."""
    paths = sorted(glob.glob(PE_SOURCES), key=lambda p: (-os.path.getsize(p), p))
    for path in paths:
        with open(path, "rb") as f:
            yield os.path.basename(path), f.read()


def _pe_of_size(pool, size):
    """A PE image of about size bytes: a real DLL, cut or padded with further
    real code so the BCJ2 filter sees x86 throughout."""
    out = bytearray()
    while len(out) < size:
        out += next(pool)[1]
    return bytes(out[:size])


def _write(root, name, data):
    path = os.path.join(root, *name.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_files_shape(root, total_mb, sequence=10, count=FILE_COUNT):
    """About count files in some 80 folders: 65 % text, 30 % images,
    5 % executables by size; sizes spread log-uniformly over a factor of 60."""
    rng = random.Random(sequence)
    total = total_mb * MB
    weights = [rng.uniform(0, 1) for _ in range(count)]
    sizes = [int(60 ** w) for w in weights]
    scale = total / sum(sizes)
    sizes = [max(1, int(s * scale)) for s in sizes]
    folders = ["data/script/ch%02d" % k for k in range(40)] + ["data/cg/%s" % c for c in "abcdefghijklmnopqrst"] + \
              ["data/voice/%02d" % k for k in range(12)] + ["data/system", "data/font", "movie", "plugin"] + \
              ["data/script/ch%02d/extra" % k for k in range(0, 40, 5)]
    pool = _executables()
    executables = 0
    for index, size in enumerate(sizes):
        kind = rng.random()
        folder = folders[index % len(folders)]
        if kind < 0.03:
            name, data = "%s/module%04d.dll" % (folder, index), _pe_of_size(pool, size)
            executables += 1
        elif kind < 0.33:
            name, data = "%s/cg%04d.png" % (folder, index), _picture(rng, size)
        else:
            name, data = "%s/text%04d.txt" % (folder, index), _text(rng, size)
        _write(root, name, data)
    _write(root, LAUNCHER, _pe_of_size(_executables(), 300 * 1024))
    # An empty folder and an empty file, as patches have.
    os.makedirs(os.path.join(root, "data", "save"), exist_ok=True)
    _write(root, "data/system/empty.sav", b"")


def make_small_shape(root, total_mb):
    """The files shape with SMALL_FILE_COUNT files: a patch of many small ones."""
    make_files_shape(root, total_mb, sequence=40, count=SMALL_FILE_COUNT)


def make_large_shape(root, total_mb, sequence=20):
    """Two data archives (text-like and image-like) and one executable."""
    rng = random.Random(sequence)
    total = total_mb * MB
    _write(root, "data/script.arc", _text(rng, total * 45 // 100))
    _write(root, "data/graphics.arc", _picture(rng, total * 45 // 100))
    _write(root, LAUNCHER, _pe_of_size(_executables(), total * 10 // 100))


# Where the mixed shape takes its files from, by kind, with each kind's share
# of the size: globs over the machine's own files, taken in sorted order.
MIXED_SOURCES = (
    ("text", 35, ("/usr/include/**/*.h", "/usr/lib/python3*/**/*.py", "/usr/share/doc/**/*[!z]")),
    ("pictures", 5, ("/usr/share/**/*.png", "/usr/share/**/*.jpg")),
    ("executables", 20, (PE_SOURCES,)),
    ("binaries", 10, ("/usr/lib/x86_64-linux-gnu/*.so*",)),
    ("packed", 30, ("/var/cache/apt/archives/*.deb", "/usr/share/**/*.jar", "/usr/share/**/*.gz")),
)


def make_mixed_shape(root, total_mb):
    """Real files by kind in their shares of total_mb, each under a folder
    of its kind. A kind's share is split evenly over its globs; what one glob
    lacks goes to the next, and what a kind lacks goes to the last kind."""
    total = total_mb * MB
    names = set()
    short = 0
    for number, (kind, share, patterns) in enumerate(MIXED_SOURCES):
        budget = total * share // 100 + (short if number == len(MIXED_SOURCES) - 1 else 0)
        for index, pattern in enumerate(patterns):
            part = budget // (len(patterns) - index)
            budget -= part
            for path in sorted(glob.glob(pattern, recursive=True)):
                if part <= 0:
                    break
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                size = os.path.getsize(path)
                # Windows sees one name where Linux has two that differ in case.
                if size == 0 or size > part + MB or (kind + path).upper() in names:
                    continue
                names.add((kind + path).upper())
                with open(path, "rb") as f:
                    _write(root, kind + path, f.read())
                part -= size
            budget += max(part, 0)
        short += max(budget, 0)
    _write(root, LAUNCHER, _pe_of_size(_executables(), 300 * 1024))


def make_random_shape(root, total_mb, sequence=30):
    """Random bytes in files of 64 MB (the last one shorter)."""
    rng = random.Random(sequence)
    total = total_mb * MB
    for index, at in enumerate(range(0, total, 64 * MB)):
        _write(root, "movie/part%02d.dat" % index, _random_bytes(rng, min(64 * MB, total - at)))


SHAPES = {"files": make_files_shape, "small": make_small_shape, "large": make_large_shape,
          "mixed": make_mixed_shape, "random": make_random_shape}


def payload(work, shape, total_mb):
    """Makes (once, cached under work) the patch folder and its installer by
    make-installer; returns the installer's path and the stand-alone 7z
    archive of its payload (the customary signature put back)."""
    import build_support  # noqa: E402 (needs INSTALLER_BUILD set by the caller)

    folder = os.path.join(work, "%s-%dMB" % (shape, total_mb))
    installer = os.path.join(folder, "made.exe")
    archive = os.path.join(folder, "payload.7z")
    stamp = os.path.join(folder, "stamp")
    key = "%d %s %d\n" % (LAYOUT_VERSION, shape, total_mb)
    if os.path.exists(stamp) and open(stamp).read() == key:
        return installer, archive
    shutil.rmtree(folder, ignore_errors=True)
    patch = os.path.join(folder, "patch")
    os.makedirs(patch)
    SHAPES[shape](patch, total_mb)
    made = subprocess.run([MAKE_INSTALLER, "--build-root", os.path.join(work, "installers"), patch, installer],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if made.returncode != 0:
        raise RuntimeError("make-installer failed:\n" + made.stderr)
    with open(archive, "wb") as f:
        f.write(build_support.payload_with_customary_signature(installer))
    with open(stamp, "w") as f:
        f.write(key)
    return installer, archive


def digest_tree(root, skip=()):
    """sha256 over every file's relative path and bytes, to compare outputs."""
    h = hashlib.sha256()
    for folder, dirs, names in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.relpath(path, root) in skip:
                continue
            h.update(os.path.relpath(path, root).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()
