"""The media the installer carries, checked before the build: the picture,
the music, the icon and the audio library."""
import os
import struct

from make_installer.console import refuse, warn
from make_installer.limits import MACHINE_I386

# What the installer carries for each medium left out, as --help and the
# build's notes name it; the audio library is the project's own, no demo.
DEMO_MEDIA = {
    "picture": "a dusk lake under the title 苇岚钟, 'PATCH INSTALLER' in a corner",
    "music": "a 16-second loop tagged 'Patch installer demo'",
    "icon": "a bronze bell on a blue tile",
}
ICON_SIZES = (16, 32, 48, 256)
PICTURE_SIZE = (506, 285)
AUDIO_EXPORTS = ("BASS_Init", "BASS_StreamCreateFile", "BASS_ChannelSetAttribute",
                 "BASS_ChannelSlideAttribute", "BASS_ChannelPlay", "BASS_Free")


def read_file(path, what):
    if os.path.isdir(path):
        refuse(path, f"is a folder, not the {what} file")
    if not os.path.exists(path):
        refuse(path, f"the {what} file does not exist")
    if not os.path.isfile(path):
        refuse(path, f"is not a regular file, so it cannot be the {what} file")
    with open(path, "rb") as f:
        return f.read()


def check_picture(path):
    data = read_file(path, "picture")
    if data[:2] != b"\xff\xd8":
        refuse(path, "the picture is not a JPEG file")
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            refuse(path, f"the picture is not a well-formed JPEG file (no marker at byte {at})")
        marker = data[at + 1]
        if marker == 0xFF:
            at += 1
            continue
        if marker in (0x01,) or 0xD0 <= marker <= 0xD7:
            at += 2
            continue
        (length,) = struct.unpack_from(">H", data, at + 2)
        if marker in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
            if marker != 0xC0:
                kinds = {0xC1: "extended sequential", 0xC2: "progressive", 0xC3: "lossless"}
                refuse(path, f"the picture is a {kinds.get(marker, 'non-baseline')} JPEG, not a baseline JPEG")
            if at + 9 > len(data):
                break
            precision, height, width = struct.unpack_from(">BHH", data, at + 4)
            if precision != 8:
                refuse(path, f"the picture has {precision}-bit samples; a baseline JPEG has 8")
            if (width, height) != PICTURE_SIZE:
                warn(f"{path}: the picture is {width} x {height} pixels; the dialog shows it stretched "
                     f"to {PICTURE_SIZE[0]} x {PICTURE_SIZE[1]}")
            return
        if marker in (0xDA, 0xD9):
            break
        at += 2 + length
    refuse(path, "the picture is not a baseline JPEG (no frame header)")


MP3_BITRATES = {  # kbit/s by (MPEG-1?, index)
    True: (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
    False: (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160),
}
MP3_RATES = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}


def mp3_frame_length(data, at):
    """Length of the MPEG audio layer III frame at data[at], or 0."""
    if at + 4 > len(data) or data[at] != 0xFF or (data[at + 1] & 0xE0) != 0xE0:
        return 0
    version = (data[at + 1] >> 3) & 3
    layer = (data[at + 1] >> 1) & 3
    bitrate_index = data[at + 2] >> 4
    rate_index = (data[at + 2] >> 2) & 3
    padding = (data[at + 2] >> 1) & 1
    if version == 1 or layer != 1 or bitrate_index in (0, 15) or rate_index == 3:
        return 0
    mpeg1 = version == 3
    bitrate = MP3_BITRATES[mpeg1][bitrate_index] * 1000
    rate = MP3_RATES[version][rate_index]
    return (144 if mpeg1 else 72) * bitrate // rate + padding


def check_music(path):
    data = read_file(path, "music")
    at = 0
    if data[:3] == b"ID3" and len(data) >= 10:
        size = 0
        for b in data[6:10]:
            size = (size << 7) | (b & 0x7F)
        at = 10 + size + (10 if data[5] & 0x10 else 0)
    first = mp3_frame_length(data, at)
    if not first or not mp3_frame_length(data, at + first):
        refuse(path, f"the music is not an MP3 file (no MPEG audio layer III frames at byte {at})")


def check_icon(path):
    data = read_file(path, "icon")
    if len(data) < 6 or struct.unpack_from("<HHH", data, 0)[:2] != (0, 1):
        refuse(path, "the icon is not a Windows .ico file")
    (count,) = struct.unpack_from("<H", data, 4)
    if len(data) < 6 + 16 * count:
        refuse(path, "the icon's image directory is cut short")
    sizes = set()
    for k in range(count):
        width, height = data[6 + 16 * k], data[7 + 16 * k]
        width, height = width or 256, height or 256
        if width == height:
            sizes.add(width)
    missing = [s for s in ICON_SIZES if s not in sizes]
    if missing:
        names = ", ".join(f"{s}x{s}" for s in missing)
        refuse(path, f"the icon lacks the {names} image{'s' if len(missing) > 1 else ''}; "
                     f"it needs 16x16, 32x32, 48x48 and 256x256")


def check_audio_library(path):
    data = read_file(path, "audio library")
    try:
        if data[:2] != b"MZ":
            raise ValueError
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError
        machine, sections, _, _, _, optional_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    except (ValueError, struct.error):
        refuse(path, "the audio library is not a Windows DLL")
    if machine != MACHINE_I386 or not characteristics & 0x2000:
        refuse(path, "the audio library is not a 32-bit x86 Windows DLL")
    optional = pe + 24
    try:
        export_rva, _ = struct.unpack_from("<II", data, optional + 96)
        table = [struct.unpack_from("<IIII", data, optional + optional_size + 40 * k + 8)
                 for k in range(sections)]

        def offset(rva):
            for virtual_size, virtual_address, raw_size, raw_pointer in table:
                if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                    return raw_pointer + rva - virtual_address
            raise ValueError

        names = set()
        if export_rva:
            directory = offset(export_rva)
            count, _, names_rva = struct.unpack_from("<III", data, directory + 24)
            for k in range(count):
                (name_rva,) = struct.unpack_from("<I", data, offset(names_rva) + 4 * k)
                start = offset(name_rva)
                names.add(data[start:data.index(b"\0", start)].decode("ascii", "replace"))
    except (ValueError, struct.error):
        refuse(path, "the audio library's export table cannot be read")
    missing = [n for n in AUDIO_EXPORTS if n not in names]
    if missing:
        refuse(path, f"the audio library does not export {', '.join(missing)}")
