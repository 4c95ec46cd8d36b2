"""What a payload's own size justifies the reader in allocating: tables for
its header's entries, blocks for its packed bytes."""
import struct

# Bytes that one byte of the payload may ask for: the largest record that a
# header entry of one byte makes is a folder's 40 bytes.
BYTES_PER_PAYLOAD_BYTE = 64
# What any payload may ask for besides: the decoder's probability tables
# (LZMA2's about 28 KiB, LZMA's with lc3 lp0 about 15 KiB) and a host's own
# few bytes.
FIXED_BYTES = 64 << 10
# A block may be as large as its packed bytes can unpack to: at most 8,192
# bytes per packed byte (a valid payload of zeros comes close, at 7,083).
BLOCK_BYTES_PER_PACKED_BYTE = 8192
# A packed header unpacks to at most 8,192 bytes per packed byte, and each
# unpacked byte may hold up a table of 16 bytes: an item's 32-byte record and
# its offsets stand on a name of 4 bytes at least, a folder's 40 bytes on 3.
TABLE_BYTES_PER_HEADER_BYTE = 16


def number(data, at):
    """7z's variable-length number at data[at]: (value, next position)."""
    first = data[at]
    at += 1
    mask, value = 0x80, 0
    for i in range(8):
        if first & mask == 0:
            return value | (first & (mask - 1)) << (8 * i), at
        value |= data[at] << (8 * i)
        at += 1
        mask >>= 1
    return value, at


def packed_header_bytes(payload):
    """The packed bytes of an encoded header (its pack sizes, as its
    description gives them, within the payload), or 0 for a plain one."""
    if len(payload) < 32:
        return 0
    offset, size = struct.unpack_from("<QQ", payload, 12)
    start = 32 + offset
    if start + size > len(payload) or size < 2 or payload[start] != 0x17 or payload[start + 1] != 0x06:
        return 0
    try:
        _, at = number(payload, start + 2)
        count, at = number(payload, at)
        if payload[at] != 0x09:
            return 0
        at += 1
        total = 0
        for _ in range(min(count, 32)):
            value, at = number(payload, at)
            total += value
    except IndexError:
        return 0
    return min(total, len(payload))


def justified_bytes(payload):
    """The most the reader may hold for this payload: tables for all of its
    bytes, blocks for its packed bytes (those between the start header and
    the next header, as the start header says, within the payload), and
    tables for what an encoded header's packed bytes can unpack to."""
    packed = struct.unpack_from("<Q", payload, 12)[0] if len(payload) >= 32 else 0
    packed = min(packed, max(len(payload) - 32, 0))
    header = BLOCK_BYTES_PER_PACKED_BYTE * packed_header_bytes(payload)
    return BYTES_PER_PAYLOAD_BYTE * len(payload) + FIXED_BYTES + BLOCK_BYTES_PER_PACKED_BYTE * packed + \
        TABLE_BYTES_PER_HEADER_BYTE * header
