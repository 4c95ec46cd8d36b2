"""A bounded run of the round-trip fuzz target (32-bit, AddressSanitizer
and UndefinedBehaviorSanitizer): 2,500 runs from a few starting inputs that already
make files past the look stream's 16 KiB, one with an LZMA2 stream whose end
byte is the first of the second look, and headers with and without attributes,
packed or not, with an anti-item or 1,984 items in one block (a few tens of
seconds on one core). A
valid payload refused, a byte that differs or a sanitizer report fails the
test and leaves its input in the build folder. The figures are printed, not
checked."""
import os
import shutil
import struct
import sys

import wine
from checks import case, finish
import fuzz_support as fs

TARGET = sys.argv[1]
RUNS = 2500
# The target's operations and method numbers (see fuzz_roundtrip.cpp).
OP_BYTES, OP_REPEAT, OP_NOISE, OP_END = 0, 1, 2, 3
COPY, LZMA, LZMA2 = 0, 1, 2
BCJ, ARM = 1, 2
LARGE = 0xE0


ATTRIBUTES, ANTI, ENCODED_HEADER = 1, 2, 4


# The shape's top bits for 1,984 one-byte files in the first block.
SMALL_FILES_1984 = 31


def settings(method, filt=0, level=5, end_mark=False, files=1, solid=False, crcs=False, large=False, shape=0,
             small_files=0):
    dictionary_16k = 2  # 1 << (12 + 2)
    return bytes([method + 3 * filt, level + (16 if end_mark else 0), 3, 2 + 5 * dictionary_16k,
                  (files - 1) | (4 if solid else 0) | (8 if crcs else 0) | (LARGE if large else 0),
                  shape | small_files << 3])


def noise(length, shift=0):
    return bytes([OP_NOISE | shift << 2]) + struct.pack("<H", (length >> shift) - 1)


STARTING_INPUTS = {
    # One uncompressed chunk of 16,381 bytes: 16,385 packed, the end byte in
    # the second look.
    "lzma2-16381": settings(LZMA2) + noise(16381) + bytes([OP_END]),
    "lzma-end-mark-16200": settings(LZMA, end_mark=True) + noise(16200) + bytes([OP_END]),
    "copy-16385": settings(COPY) + noise(16385) + bytes([OP_END]),
    "bcj-lzma2-solid": settings(LZMA2, BCJ, files=2, solid=True, crcs=True) + noise(20000) + bytes([OP_END]) +
    bytes([OP_BYTES, 3]) + b"\xe8\x00\x00\x00" + bytes([OP_END]),
    "arm-lzma-two-blocks": settings(LZMA, ARM, files=2) + noise(40000) + bytes([OP_END]) + noise(70000, 1) +
    bytes([OP_END]),
    # Past LZMA2's 2 MiB of unpacked data per chunk.
    "lzma2-repeat-2mib": settings(LZMA2, level=1, large=True) + bytes([OP_BYTES, 255]) + bytes(range(256)) +
    bytes([OP_REPEAT]) + struct.pack("<H", 8191) + bytes([255]) + noise(2, 0) + bytes([OP_END]),
    # Headers as 7-Zip writes them with -mtr=off (no attributes) beside
    # ones with attributes, an update archive's anti-item, many items in
    # one block, and packed headers holding large counts.
    "attributes-encoded-header": settings(LZMA2, files=3, shape=ATTRIBUTES | ENCODED_HEADER) + noise(300) +
    bytes([OP_END]) + bytes([OP_END]) + noise(20) + bytes([OP_END]),
    "anti-item": settings(LZMA, files=2, shape=ANTI) + noise(100) + bytes([OP_END]) + bytes([OP_END]),
    "1984-small-files-encoded-header": settings(LZMA2, shape=ATTRIBUTES | ENCODED_HEADER, small_files=SMALL_FILES_1984) +
    noise(50) + bytes([OP_END]),
}


def main():
    work = os.path.join(wine.BUILD, "fuzz", "bounded-roundtrip")
    shutil.rmtree(work, ignore_errors=True)
    corpus = os.path.join(work, "corpus")
    os.makedirs(corpus)
    for name, data in STARTING_INPUTS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    with case("bounded round trip"):
        fs.bounded_run(TARGET, work, corpus, RUNS, 65536, 30, ("refused", "want"))
    finish()


main()
