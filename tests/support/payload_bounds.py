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


def justified_bytes(payload):
    """The most the reader may hold for this payload: tables for all of its
    bytes, and blocks for its packed bytes (those between the start header
    and the next header, as the start header says, within the payload)."""
    packed = struct.unpack_from("<Q", payload, 12)[0] if len(payload) >= 32 else 0
    packed = min(packed, max(len(payload) - 32, 0))
    return BYTES_PER_PAYLOAD_BYTE * len(payload) + FIXED_BYTES + BLOCK_BYTES_PER_PACKED_BYTE * packed
