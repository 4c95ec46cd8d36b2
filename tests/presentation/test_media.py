"""The demo media made by resources/media: the picture a 506 x 285 baseline
JFIF JPEG at 72 dpi with 4:2:0 chroma, the music MPEG-1 Layer III frames at
48 kHz, 128 kbit/s, joint stereo behind an ID3v2.4 tag; and both made again
from the same scripts byte for byte."""
import os
import subprocess
import tempfile

import checks
import wine

MEDIA_SOURCE = os.path.join(wine.SOURCE, "resources", "media")
BUILT_PICTURE = os.path.join(wine.WIN32, "presentation", "media", "background.jpg")
BUILT_MUSIC = os.path.join(wine.WIN32, "presentation", "media", "music.mp3")

JPEG_SOF_BASELINE = 0xC0
JPEG_SOF_PROGRESSIVE = 0xC2
MPEG1_BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
MPEG1_RATES = [44100, 48000, 32000]
MODE_JOINT_STEREO = 1
SAMPLES_PER_FRAME = 1152


def jpeg_markers(data):
    """(marker, segment bytes) up to the start of scan."""
    markers = []
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        length = int.from_bytes(data[pos + 2:pos + 4], "big")
        markers.append((marker, data[pos + 4:pos + 2 + length]))
        if marker == 0xDA:
            break
        pos += 2 + length
    return markers


def check_picture(path):
    with open(path, "rb") as f:
        data = f.read()
    checks.equal(data[:2], b"\xff\xd8", "start of image")
    markers = jpeg_markers(data)
    checks.ok(markers and markers[0][0] == 0xE0 and markers[0][1][:5] == b"JFIF\0",
              "first segment %r, want APP0 JFIF", markers[:1] and (hex(markers[0][0]), markers[0][1][:5]))
    if markers and markers[0][1][:5] == b"JFIF\0":
        app0 = markers[0][1]
        checks.equal((app0[5], app0[6]), (1, 1), "JFIF version")
        checks.equal((app0[7], int.from_bytes(app0[8:10], "big"), int.from_bytes(app0[10:12], "big")), (1, 72, 72),
                     "density (units 1 = dots per inch)")
    frames = [(m, body) for m, body in markers if 0xC0 <= m <= 0xCF and m not in (0xC4, 0xC8, 0xCC)]
    checks.equal([m for m, _ in frames], [JPEG_SOF_BASELINE], "frame markers")
    if frames:
        body = frames[0][1]
        checks.equal(body[0], 8, "sample precision")
        checks.equal((int.from_bytes(body[3:5], "big"), int.from_bytes(body[1:3], "big")), (506, 285), "width, height")
        checks.equal(body[5], 3, "components")
        checks.equal([body[6 + 3 * i + 1] for i in range(body[5])], [0x22, 0x11, 0x11], "sampling factors (4:2:0)")
    checks.equal([m for m, _ in markers if m == 0xE1 or m == 0xFE], [], "Exif or comment segments")
    identify = subprocess.run(["identify", "-verbose", path], stdout=subprocess.PIPE, text=True).stdout
    for want in ("Geometry: 506x285+0+0", "Resolution: 72x72", "Units: PixelsPerInch", "Interlace: None",
                 "jpeg:sampling-factor: 2x2,1x1,1x1", "Colorspace: sRGB"):
        checks.ok(want in identify, "identify -verbose lacks %r", want)


def check_music(path):
    with open(path, "rb") as f:
        data = f.read()
    checks.equal(data[:5], b"ID3\x04\x00", "ID3v2 tag header and version 2.4.0")
    size = sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(data[6:10]))
    pos = 10 + size
    headers = set()
    count = 0
    bad = None
    while pos + 4 <= len(data):
        h = int.from_bytes(data[pos:pos + 4], "big")
        sync, version, layer = h >> 21, (h >> 19) & 3, (h >> 17) & 3
        bitrate_index, rate_index, padding, mode = (h >> 12) & 15, (h >> 10) & 3, (h >> 9) & 1, (h >> 6) & 3
        if sync != 0x7FF or version != 3 or layer != 1 or bitrate_index in (0, 15) or rate_index == 3:
            bad = (pos, hex(h))
            break
        bitrate, rate = MPEG1_BITRATES[bitrate_index], MPEG1_RATES[rate_index]
        headers.add((bitrate, rate, mode))
        pos += 144000 * bitrate // rate + padding
        count += 1
    checks.equal(bad, None, "first offset that is no MPEG-1 Layer III frame header")
    checks.equal(pos, len(data), "end of the last frame (frames run to the last byte)")
    checks.equal(sorted(headers), [(128, 48000, MODE_JOINT_STEREO)], "(kbit/s, Hz, mode) of the frames")
    first_frame = data[10 + size:10 + size + 384]
    checks.ok(b"Info" in first_frame and b"LAME" in first_frame, "first frame carries no Info/LAME tag")
    seconds = count * SAMPLES_PER_FRAME / 48000
    checks.ok(10 <= seconds <= 20, "length %.2f s, want 10 to 20 s", seconds)


def main():
    with tempfile.TemporaryDirectory() as folder:
        for name, script, built, check in (("picture", "make-picture", BUILT_PICTURE, check_picture),
                                           ("music", "make-music", BUILT_MUSIC, check_music)):
            made = []
            for run in (1, 2):
                path = os.path.join(folder, "%d-%s" % (run, os.path.basename(built)))
                result = subprocess.run([os.path.join(MEDIA_SOURCE, script), path], stderr=subprocess.PIPE, text=True)
                checks.equal(result.returncode, 0, script + " exit status (" + result.stderr.strip() + ")")
                made.append(path)
            if not all(os.path.exists(p) for p in made):
                continue
            with checks.case(name):
                check(made[0])
            with checks.case(name + " made again"):
                with open(made[0], "rb") as f, open(made[1], "rb") as g:
                    checks.ok(f.read() == g.read(), "%s gave different bytes the second time", script)
                # Only a build with the demo media has this file.
                if os.path.exists(built):
                    with open(made[0], "rb") as f, open(built, "rb") as g:
                        checks.ok(f.read() == g.read(), "%s gave other bytes than the build's", script)
    checks.finish()


main()
