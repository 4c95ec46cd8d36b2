"""A reader of 7z archive headers, written from the 7z format description and
independent of 7-Zip and of the installer's decoder: it unpacks an encoded
header with Python's own LZMA decoder and returns the blocks (folders) with
their coders, bindings and packed streams, and the items with every property
the archive records for them."""
import lzma
import struct
import zlib

SIGNATURE = b"7z\xbc\xaf\x27\x1c"

K_END, K_HEADER, K_ARCHIVE_PROPERTIES, K_ADDITIONAL_STREAMS = 0x00, 0x01, 0x02, 0x03
K_MAIN_STREAMS, K_FILES_INFO, K_PACK_INFO, K_UNPACK_INFO = 0x04, 0x05, 0x06, 0x07
K_SUBSTREAMS_INFO, K_SIZE, K_CRC, K_FOLDER = 0x08, 0x09, 0x0A, 0x0B
K_CODERS_UNPACK_SIZE, K_NUM_UNPACK_STREAM = 0x0C, 0x0D
K_EMPTY_STREAM, K_EMPTY_FILE, K_ANTI, K_NAME = 0x0E, 0x0F, 0x10, 0x11
K_CTIME, K_ATIME, K_MTIME, K_WIN_ATTRIBUTES = 0x12, 0x13, 0x14, 0x15
K_ENCODED_HEADER, K_DUMMY = 0x17, 0x19

METHOD_COPY = b"\x00"
METHOD_LZMA = b"\x03\x01\x01"
METHOD_LZMA2 = b"\x21"
METHOD_BCJ2 = b"\x03\x03\x01\x1b"
METHOD_NAMES = {METHOD_COPY: "Copy", METHOD_LZMA: "LZMA", METHOD_LZMA2: "LZMA2", METHOD_BCJ2: "BCJ2",
                b"\x03\x03\x01\x03": "BCJ", b"\x03\x03\x05\x01": "ARM"}


class FormatError(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def byte(self):
        if self.at >= len(self.data):
            raise FormatError("header ends early")
        self.at += 1
        return self.data[self.at - 1]

    def take(self, count):
        if self.at + count > len(self.data):
            raise FormatError("header ends early")
        self.at += count
        return self.data[self.at - count:self.at]

    def number(self):
        first, mask, value = self.byte(), 0x80, 0
        for index in range(8):
            if not first & mask:
                return value | ((first & (mask - 1)) << (8 * index))
            value |= self.byte() << (8 * index)
            mask >>= 1
        return value

    def bits(self, count):
        out, byte, mask = [], 0, 0
        for _ in range(count):
            if not mask:
                byte, mask = self.byte(), 0x80
            out.append(bool(byte & mask))
            mask >>= 1
        return out

    def defined(self, count):
        all_defined = self.byte()
        return [True] * count if all_defined else self.bits(count)

    def digests(self, count):
        defined = self.defined(count)
        return [struct.unpack("<I", self.take(4))[0] if d else None for d in defined]


def read_folder(r):
    coders = []
    for _ in range(r.number()):
        flags = r.byte()
        if flags & 0x80:
            raise FormatError("alternative coder methods")
        method = r.take(flags & 0x0F)
        ins, outs = (r.number(), r.number()) if flags & 0x10 else (1, 1)
        props = r.take(r.number()) if flags & 0x20 else b""
        coders.append({"method": method, "name": METHOD_NAMES.get(method, method.hex()), "ins": ins, "outs": outs,
                       "props": props})
    total_in = sum(c["ins"] for c in coders)
    total_out = sum(c["outs"] for c in coders)
    bind_pairs = [(r.number(), r.number()) for _ in range(total_out - 1)]
    packed_count = total_in - len(bind_pairs)
    if packed_count == 1:
        bound = {pair[0] for pair in bind_pairs}
        packed = [k for k in range(total_in) if k not in bound]
    else:
        packed = [r.number() for _ in range(packed_count)]
    return {"coders": coders, "bind_pairs": bind_pairs, "packed": packed, "outs": total_out}


def read_streams_info(r):
    info = {"pack_pos": 0, "pack_sizes": [], "folders": [], "substreams": None}
    while True:
        kind = r.number()
        if kind == K_END:
            break
        if kind == K_PACK_INFO:
            info["pack_pos"] = r.number()
            count = r.number()
            while True:
                sub = r.number()
                if sub == K_END:
                    break
                if sub == K_SIZE:
                    info["pack_sizes"] = [r.number() for _ in range(count)]
                elif sub == K_CRC:
                    r.digests(count)
                else:
                    raise FormatError("unknown pack info property %d" % sub)
        elif kind == K_UNPACK_INFO:
            if r.number() != K_FOLDER:
                raise FormatError("unpack info without folders")
            count = r.number()
            if r.byte():
                raise FormatError("external folders")
            info["folders"] = [read_folder(r) for _ in range(count)]
            if r.number() != K_CODERS_UNPACK_SIZE:
                raise FormatError("folders without unpack sizes")
            for folder in info["folders"]:
                folder["unpack_sizes"] = [r.number() for _ in range(folder["outs"])]
            while True:
                sub = r.number()
                if sub == K_END:
                    break
                if sub == K_CRC:
                    for folder, crc in zip(info["folders"], r.digests(count)):
                        folder["crc"] = crc
                else:
                    raise FormatError("unknown unpack info property %d" % sub)
        elif kind == K_SUBSTREAMS_INFO:
            folders = info["folders"]
            counts = [1] * len(folders)
            sizes = []
            sub = r.number()
            if sub == K_NUM_UNPACK_STREAM:
                counts = [r.number() for _ in folders]
                sub = r.number()
            have_sizes = sub == K_SIZE
            for folder, count in zip(folders, counts):
                if count == 0:
                    continue
                total = folder_unpack_size(folder)
                parts = [r.number() for _ in range(count - 1)] if have_sizes else []
                sizes.extend(parts + [total - sum(parts)])
            if have_sizes:
                sub = r.number()
            while sub != K_END:
                if sub == K_CRC:
                    unknown = sum(c for f, c in zip(folders, counts) if not (c == 1 and f.get("crc") is not None))
                    r.digests(unknown)
                else:
                    raise FormatError("unknown substreams property %d" % sub)
                sub = r.number()
            info["substreams"] = {"counts": counts, "sizes": sizes}
        else:
            raise FormatError("unknown streams info property %d" % kind)
    return info


def folder_unpack_size(folder):
    """The size of the folder's final output: the out stream bound to no coder."""
    bound = {pair[1] for pair in folder["bind_pairs"]}
    for index in range(folder["outs"]):
        if index not in bound:
            return folder["unpack_sizes"][index]
    raise FormatError("folder without a final output")


def read_files_info(r):
    count = r.number()
    files = [{} for _ in range(count)]
    empty_stream, empty_file, properties = [False] * count, [], []
    while True:
        kind = r.number()
        if kind == K_END:
            break
        size = r.number()
        properties.append(kind)
        body = Reader(r.take(size))
        if kind == K_EMPTY_STREAM:
            empty_stream = body.bits(count)
        elif kind == K_EMPTY_FILE:
            empty_file = body.bits(sum(empty_stream))
        elif kind == K_NAME:
            if body.byte():
                raise FormatError("external names")
            names = body.data[body.at:].decode("utf-16-le").split("\0")
            for item, name in zip(files, names):
                item["name"] = name
        elif kind in (K_CTIME, K_ATIME, K_MTIME, K_WIN_ATTRIBUTES):
            defined = body.defined(count)
            if body.byte():
                raise FormatError("external property data")
            width = 4 if kind == K_WIN_ATTRIBUTES else 8
            key = {K_CTIME: "ctime", K_ATIME: "atime", K_MTIME: "mtime", K_WIN_ATTRIBUTES: "attributes"}[kind]
            for item, d in zip(files, defined):
                if d:
                    item[key] = int.from_bytes(body.take(width), "little")
    empty_index = 0
    for item, is_empty in zip(files, empty_stream):
        item["has_stream"] = not is_empty
        item["empty_file"] = False
        if is_empty:
            item["empty_file"] = bool(empty_file[empty_index]) if empty_index < len(empty_file) else False
            empty_index += 1
    return files, properties


def unpack_lzma(props, packed, size):
    if len(props) != 5:
        raise FormatError("LZMA properties of %d bytes" % len(props))
    lc, rest = props[0] % 9, props[0] // 9
    lp, pb = rest % 5, rest // 5
    dictionary = struct.unpack("<I", props[1:5])[0]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": lc, "lp": lp, "pb": pb}])
    return decoder.decompress(packed, max_length=size)


def read_archive(data):
    """{'version', 'encoded_header': folder or None, 'header_size', 'folders',
    'pack_sizes', 'substreams', 'files', 'file_properties'} of a 7z archive
    given with its customary signature."""
    if data[:6] != SIGNATURE:
        raise FormatError("no 7z signature")
    major, minor = data[6], data[7]
    start_crc, next_offset, next_size, next_crc = struct.unpack_from("<IQQI", data, 8)
    if zlib.crc32(data[12:32]) != start_crc:
        raise FormatError("start header CRC")
    header = data[32 + next_offset:32 + next_offset + next_size]
    if len(header) != next_size or zlib.crc32(header) != next_crc:
        raise FormatError("next header CRC")
    result = {"version": (major, minor), "encoded_header": None}
    r = Reader(header)
    kind = r.number()
    if kind == K_ENCODED_HEADER:
        streams = read_streams_info(r)
        if len(streams["folders"]) != 1:
            raise FormatError("encoded header in %d blocks" % len(streams["folders"]))
        folder = streams["folders"][0]
        if [c["method"] for c in folder["coders"]] != [METHOD_LZMA]:
            raise FormatError("encoded header packed with %s" % [c["name"] for c in folder["coders"]])
        start = 32 + streams["pack_pos"]
        packed = data[start:start + streams["pack_sizes"][0]]
        header = unpack_lzma(folder["coders"][0]["props"], packed, folder["unpack_sizes"][0])
        if len(header) != folder["unpack_sizes"][0] or zlib.crc32(header) != folder.get("crc", zlib.crc32(header)):
            raise FormatError("encoded header does not unpack")
        result["encoded_header"] = folder
        r = Reader(header)
        kind = r.number()
    if kind != K_HEADER:
        raise FormatError("no header")
    result["header_size"] = len(header)
    result.update({"folders": [], "pack_sizes": [], "substreams": None, "files": [], "file_properties": []})
    while True:
        kind = r.number()
        if kind == K_END:
            break
        if kind == K_MAIN_STREAMS:
            streams = read_streams_info(r)
            result.update({"folders": streams["folders"], "pack_sizes": streams["pack_sizes"],
                           "substreams": streams["substreams"]})
        elif kind == K_FILES_INFO:
            result["files"], result["file_properties"] = read_files_info(r)
        else:
            raise FormatError("unexpected header property %d" % kind)
    # Which block each item with data lies in, in archive order.
    counts = (result["substreams"] or {}).get("counts") or [1] * len(result["folders"])
    blocks = [k for k, n in enumerate(counts) for _ in range(n)]
    streams_seen = 0
    for item in result["files"]:
        if item["has_stream"]:
            item["block"] = blocks[streams_seen] if streams_seen < len(blocks) else None
            streams_seen += 1
        else:
            item["block"] = None
    return result
