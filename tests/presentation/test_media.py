"""The demo media kept in resources/media: the picture a 506 x 285 baseline
JFIF JPEG at 72 dpi with 4:2:0 chroma, the music MPEG-1 Layer III frames at
48 kHz, 128 kbit/s, joint stereo behind an ID3v2.4 tag; the build embeds
those files' bytes when given no media of its own. The scripts that made
them still make the same media: the same bytes twice on one machine, of the
same kind, and a picture that looks the same (other tool versions may make
other bytes, so the kept files are not compared byte for byte)."""
import os
import re
import subprocess
import tempfile

import checks
import wine

MEDIA_SOURCE = os.path.join(wine.SOURCE, "resources", "media")
KEPT_PICTURE = os.path.join(MEDIA_SOURCE, "background.jpg")
KEPT_MUSIC = os.path.join(MEDIA_SOURCE, "music.mp3")
# The build's copies of what it embeds, and the options that would replace them.
EMBEDDED = {"picture": (os.path.join(wine.WIN32, "app", "media", "picture.bin"), "INSTALLER_PICTURE"),
            "music": (os.path.join(wine.WIN32, "app", "media", "music.bin"), "INSTALLER_MUSIC")}
# Root mean square difference of two renderings of the picture, 0 to 1: a
# font or ImageMagick version moves a few pixels' values, another drawing
# far more.
PICTURE_DIFFERENCE_MAX = 0.02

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


def build_option(name):
    """The value the Windows build was configured with for an option."""
    with open(os.path.join(wine.WIN32, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return ""


def picture_difference(a, b):
    result = subprocess.run(["compare", "-metric", "RMSE", a, b, "null:"], stderr=subprocess.PIPE, text=True)
    m = re.search(r"\(([0-9.e-]+)\)", result.stderr)
    return float(m.group(1)) if m else None


def main():
    for name, kept, check in (("picture", KEPT_PICTURE, check_picture), ("music", KEPT_MUSIC, check_music)):
        with checks.case("the kept " + name):
            check(kept)
        embedded, option = EMBEDDED[name]
        with checks.case("the build embeds the kept " + name):
            if build_option(option):
                checks.skip("the build was given %s=%s" % (option, build_option(option)))
            else:
                with open(kept, "rb") as f, open(embedded, "rb") as g:
                    checks.ok(f.read() == g.read(), "%s differs from %s", embedded, kept)
    with tempfile.TemporaryDirectory() as folder:
        for name, script, kept, check in (("picture", "make-picture", KEPT_PICTURE, check_picture),
                                          ("music", "make-music", KEPT_MUSIC, check_music)):
            made = []
            for run in (1, 2):
                path = os.path.join(folder, "%d-%s" % (run, os.path.basename(kept)))
                result = subprocess.run([os.path.join(MEDIA_SOURCE, script), path], stderr=subprocess.PIPE, text=True)
                checks.equal(result.returncode, 0, script + " exit status (" + result.stderr.strip() + ")")
                made.append(path)
            if not all(os.path.exists(p) for p in made):
                continue
            with checks.case(name + " made again"):
                check(made[0])
                with open(made[0], "rb") as f, open(made[1], "rb") as g:
                    checks.ok(f.read() == g.read(), "%s gave different bytes the second time", script)
            with checks.case(name + " made again, against the kept one"):
                if name == "picture":
                    difference = picture_difference(made[0], kept)
                    checks.ok(difference is not None and difference <= PICTURE_DIFFERENCE_MAX,
                              "difference %r, want at most %r", difference, PICTURE_DIFFERENCE_MAX)
                else:
                    checks.equal(os.path.getsize(made[0]), os.path.getsize(kept), "size (constant bit rate)")
    checks.finish()


main()
