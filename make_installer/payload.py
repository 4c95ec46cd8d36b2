"""The payload: 7-Zip's passes over the patch folder, the trial that picks
the files stored as they are, and the number of threads."""
import hashlib
import os
import re
import struct
import subprocess
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

from make_installer.check import check_payload
from make_installer.console import refuse, step_progress
from make_installer.limits import BLOCK_BYTES, MACHINE_AMD64, MACHINE_I386
from make_installer.run import finish, start

# 7-Zip switches shared by every pass: solid blocks of at most BLOCK_BYTES
# (by unpacked size, files in list order), literal names, UTF-8 lists,
# last-write times and attributes only, and an LZMA-packed header. The
# number of threads is added per run (seven_zip_threads).
SEVEN_ZIP_COMMON = ["-t7z", "-mx=9", f"-ms={BLOCK_BYTES >> 20}m", "-mhc=on", "-mtm=on", "-mtc=off",
                    "-mta=off", "-mtr=on", "-spd", "-scsUTF-8", "-sccUTF-8", "-y"]
# Multi-threaded LZMA2 packs pieces of a block's stream independently, each
# from a fresh dictionary, one piece per thread; fixing the piece size makes
# the stream the same for any number of threads. Pieces of 96 MiB keep most
# repeats of a 128 MiB block within reach: a mixed patch of 316 MB packs
# 0.01 % larger than with a piece per block, where pieces of 64 MiB cost
# 1.3 % (the patch's repeated files lie further apart) and were no faster.
LZMA2_PIECE = "c=96m"
# Executables: BCJ2 with its main stream in LZMA2 and the call and jump
# streams in LZMA, bound as the installer's decoder expects.
SEVEN_ZIP_EXECUTABLES = ["-m0=BCJ2", f"-m1=LZMA2:{LZMA2_PIECE}", "-m2=LZMA:d20:lc0:lp2", "-m3=LZMA:d20:lc0:lp2",
                         "-mb0s0:1", "-mb0s1:2", "-mb0s2:3"]
# Everything else: LZMA2 alone. 7-Zip would otherwise pick a filter of its
# own for what looks executable to it and split the block.
SEVEN_ZIP_OTHERS = [f"-m0=LZMA2:{LZMA2_PIECE}", "-mf=off"]
# Files that do not compress, stored as they are in blocks of their own.
SEVEN_ZIP_STORED = ["-m0=Copy"]
# With one thread 7-Zip's LZMA finds its matches in the packing thread, with
# two or more in a thread of its own, which finds other matches: two is the
# fewest threads that give the bytes of any larger number.
SEVEN_ZIP_MIN_THREADS = 2
# What one LZMA2 piece's packer takes at -mx=9 (its match finder, 11.5 times
# the 96 MiB dictionary, and the piece's input and output), so that a
# machine with little free memory runs fewer at a time.
SEVEN_ZIP_THREAD_PAIR_BYTES = 3 << 29
# The trial that tells data that does not compress: pieces of each file,
# spread from its start to its end, packed by zlib at its fastest level. A
# file whose pieces shrink by less than 2 % is stored; -mx=9 would spend
# its longest time on it and save a fraction of that (0.3 % on the 47 MB of
# such files in a mixed patch). Smaller files are packed as they are: their
# share of the time is small and a solid block finds what they share.
TRIAL_PIECE_BYTES = 16 << 10
TRIAL_PIECES = 4
TRIAL_MIN_BYTES = TRIAL_PIECE_BYTES * TRIAL_PIECES
TRIAL_STORE_RATIO = 0.98


def is_pe_executable(path):
    """An MZ image with a PE header for x86 or x64, whatever its name."""
    with open(path, "rb") as f:
        dos = f.read(64)
        if len(dos) < 64 or dos[:2] != b"MZ":
            return False
        (pe_offset,) = struct.unpack_from("<I", dos, 0x3C)
        f.seek(pe_offset)
        pe = f.read(6)
    if len(pe) < 6 or pe[:4] != b"PE\0\0":
        return False
    (machine,) = struct.unpack_from("<H", pe, 4)
    return machine in (MACHINE_I386, MACHINE_AMD64)


def seven_zip(arguments, cwd, progress=None):
    """Runs 7-Zip; progress(percent), if given, hears its percentages as it
    packs (-bsp1 writes them to standard output between backspaces)."""
    with tempfile.TemporaryFile() as errors:
        process = start(["7zz", arguments[0], "-bsp1", "-bso0", f"-mmt={seven_zip_threads()}", *arguments[1:]],
                        cwd=cwd,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        rest = b""
        while True:
            chunk = process.stdout.read1(4096)
            if not chunk:
                break
            *pieces, rest = re.split(rb"[\b\r\n]", rest + chunk)
            for piece in pieces:
                m = re.match(rb" *(\d+)%", piece)
                if m and progress:
                    progress(int(m.group(1)))
        process.stdout.close()
        if finish(process) != 0:
            errors.seek(0)
            lines = [line for line in errors.read().decode("utf-8", "replace").splitlines() if line.strip()]
            refuse(cwd, f"7-Zip failed: {' / '.join(lines[-3:])}")


def seven_zip_threads():
    """Every processor this process may run on, two for each
    SEVEN_ZIP_THREAD_PAIR_BYTES of free memory at most, and never fewer
    than SEVEN_ZIP_MIN_THREADS."""
    try:
        processors = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        processors = os.cpu_count() or 1
    try:
        with open("/proc/meminfo") as f:
            free = next(int(line.split()[1]) << 10 for line in f if line.startswith("MemAvailable:"))
        processors = min(processors, 2 * (free // SEVEN_ZIP_THREAD_PAIR_BYTES))
    except (OSError, StopIteration, ValueError, IndexError):
        pass
    return max(SEVEN_ZIP_MIN_THREADS, processors)


def trial_sample(path, size):
    """The pieces of the file the trial packs: the whole file if it is small."""
    with open(path, "rb") as f:
        if size <= TRIAL_PIECE_BYTES * TRIAL_PIECES:
            return f.read()
        pieces = []
        for k in range(TRIAL_PIECES):
            f.seek((size - TRIAL_PIECE_BYTES) * k // (TRIAL_PIECES - 1))
            pieces.append(f.read(TRIAL_PIECE_BYTES))
        return b"".join(pieces)


def does_not_compress(path, size):
    """The sample's digest when the trial finds the file does not compress,
    else None."""
    if size < TRIAL_MIN_BYTES:
        return None
    sample = trial_sample(path, size)
    if len(zlib.compress(sample, 1)) < TRIAL_STORE_RATIO * len(sample):
        return None
    return hashlib.sha256(sample).digest()


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.digest()


def stored_files(root, names, sizes):
    """Which of the files to store: those the trial finds do not compress,
    less the ones another file repeats byte for byte, which go to LZMA2,
    where a solid block packs the repeats. The trial runs on every
    processor (zlib and reads let other threads run); its outcome is the
    same whatever their number."""
    # Only files the trial can store go to the threads: handing a patch's
    # thousands of small files to the pool one by one cost more than the
    # trial itself.
    tried = [name for name in names if sizes[name] >= TRIAL_MIN_BYTES]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        samples = list(pool.map(lambda name: does_not_compress(os.path.join(root, name), sizes[name]), tried))
    candidates = {}
    for name, sample in zip(tried, samples):
        if sample is not None:
            candidates.setdefault((sizes[name], sample), []).append(name)
    stored = set()
    for group in candidates.values():
        if len(group) > 1:
            by_content = {}
            for name in group:
                by_content.setdefault(file_digest(os.path.join(root, name)), []).append(name)
            group = [same[0] for same in by_content.values() if len(same) == 1]
        stored.update(group)
    return stored


def write_list(path, names):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for name in names:
            f.write(name + "\n")


def make_payload(root, files, directories, work):
    """Runs 7-Zip in four passes: directories, executables, files that
    compress, files that do not. Every later pass keeps the earlier blocks as
    they are, and each names only what no earlier pass stored, so no block
    is packed twice. Each pass copies the archive so far into a new one, so
    the stored files, which may be most of the bytes, come last."""
    archive = os.path.join(work, "payload.7z")
    executables = [name for name, size in files if size and is_pe_executable(os.path.join(root, name))]
    executable_set = set(executables)
    rest = [name for name, _ in files if name not in executable_set]
    stored_set = stored_files(root, rest, dict(files))
    stored = [name for name in rest if name in stored_set]
    others = [name for name in rest if name not in stored_set]
    # One percentage over the passes, each weighted by the bytes it packs.
    sizes = dict(files)
    all_bytes = sum(sizes.values()) or 1
    packed = [0]

    def share(names):
        base, size = packed[0], sum(sizes[name] for name in names)
        packed[0] += size
        return lambda percent: step_progress(100 * (base + size * percent / 100) / all_bytes)

    if directories:
        write_list(os.path.join(work, "directories.list"), directories)
        write_list(os.path.join(work, "files.list"), [name for name, _ in files])
        seven_zip(["a", *SEVEN_ZIP_COMMON, *SEVEN_ZIP_OTHERS, archive, "@" + os.path.join(work, "directories.list"),
                   "-x@" + os.path.join(work, "files.list")], root)
    if executables:
        write_list(os.path.join(work, "executables.list"), executables)
        seven_zip(["a", *SEVEN_ZIP_COMMON, *SEVEN_ZIP_EXECUTABLES, archive, "@" + os.path.join(work, "executables.list")], root, share(executables))
    if others:
        write_list(os.path.join(work, "others.list"), others)
        seven_zip(["a", *SEVEN_ZIP_COMMON, *SEVEN_ZIP_OTHERS, archive, "@" + os.path.join(work, "others.list")], root, share(others))
    if stored:
        write_list(os.path.join(work, "stored.list"), stored)
        seven_zip(["a", *SEVEN_ZIP_COMMON, *SEVEN_ZIP_STORED, archive, "@" + os.path.join(work, "stored.list")], root,
                  share(stored))
    check_payload(root, archive, files, directories, executable_set, stored_set)
    return archive, len(executables)
