"""The background picture on the real installer: a screenshot shows the
picture upright in IDC_PICTURE's client area less one pixel at each edge,
matching ImageMagick's decode of the same JPEG; it is decoded at the first
paint only and drawn on every paint into the rectangle measured then; a picture that cannot be decoded leaves
only the grey frame and is not tried again."""
import os
import re
import subprocess

import checks
import wine
from presentation_support import IDR_BACKGROUND, PICTURE, Driver, make_installer, wait_for, work_folder

SCREEN_DPI = 96
HIMETRIC_PER_INCH = 2540
# Colour edges are where a decoder's chroma upsampling and a stretch's pixel
# choice differ most; elsewhere the two decodes agree within a few levels.
EDGE_LEVELS = 40
MAX_EDGE_SHARE = 0.03
MAX_MEAN_LEVELS = 6.0


def screen_pixels(rect):
    """RGB bytes of the screen rectangle (left, top, right, bottom)."""
    left, top, right, bottom = rect
    shot = subprocess.run(["import", "-silent", "-window", "root", "-crop",
                           "%dx%d+%d+%d" % (right - left, bottom - top, left, top), "-depth", "8", "rgb:-"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=wine.environment())
    return shot.stdout


def reference_pixels(width, height, flip=False):
    """ImageMagick's decode of the picture, stretched by picking pixels."""
    args = ["/usr/bin/convert", PICTURE] + (["-flip"] if flip else []) + ["-sample", "%dx%d!" % (width, height), "-depth", "8", "rgb:-"]
    return subprocess.run(args, stdout=subprocess.PIPE).stdout


def compare(got, want):
    """(mean difference in levels, share of pixels off by more than EDGE_LEVELS)."""
    if len(got) != len(want) or not want:
        return 255.0, 1.0
    total = 0
    edges = 0
    for i in range(0, len(want), 3):
        d = max(abs(got[i] - want[i]), abs(got[i + 1] - want[i + 1]), abs(got[i + 2] - want[i + 2]))
        total += d
        edges += d > EDGE_LEVELS
    pixels = len(want) // 3
    return total / pixels, edges / pixels


def ring_colours(pixels, width, height):
    """The distinct colours of the outermost pixels of a width x height area."""
    colours = set()
    for y in range(height):
        for x in range(width):
            if x in (0, width - 1) or y in (0, height - 1):
                i = 3 * (y * width + x)
                colours.add(pixels[i:i + 3])
    return colours


def olepicture_calls(trace_path):
    with open(trace_path, errors="replace") as f:
        text = f.read()
    loads = re.findall(r"trace:olepicture:OleLoadPicture ", text)
    renders = re.findall(r"trace:olepicture:OLEPictureImpl_Render [0-9A-Fa-f]+, [0-9A-Fa-f]+, (.*)\)", text)
    return len(loads), renders


def picture_size_himetric():
    info = subprocess.run(["identify", "-format", "%w %h", PICTURE], stdout=subprocess.PIPE, text=True).stdout.split()
    width, height = int(info[0]), int(info[1])
    return [(v * HIMETRIC_PER_INCH + SCREEN_DPI // 2) // SCREEN_DPI for v in (width, height)]


def test_drawn(folder):
    with checks.case("picture drawn"):
        installer = make_installer(folder, "picture.exe")
        trace = os.path.join(folder, "picture-trace.txt")
        with open(trace, "w") as trace_file:
            driver = Driver({"WINEDEBUG": "+olepicture"}, stderr=trace_file)
            started = driver.start(installer)
            checks.ok(started is not None, "dialog did not appear")
            if started:
                number = started[0]
                rect = driver.picture(number)
                checks.ok(rect is not None, "no picture control")
                left, top, right, bottom = rect or (0, 0, 2, 2)
                width, height = right - left, bottom - top
                inner = (left + 1, top + 1, right - 1, bottom - 1)
                want = reference_pixels(width - 2, height - 2)
                result = wait_for(lambda: (lambda m: m[0] <= MAX_MEAN_LEVELS and m[1] <= MAX_EDGE_SHARE and m)(
                    compare(screen_pixels(inner), want)), 10) or compare(screen_pixels(inner), want)
                mean, edge_share = result
                checks.ok(mean <= MAX_MEAN_LEVELS, "mean difference from the decode %.2f levels, want at most %.1f",
                          mean, MAX_MEAN_LEVELS)
                checks.ok(edge_share <= MAX_EDGE_SHARE, "share of pixels off by more than %d levels %.4f, want at "
                          "most %.2f", EDGE_LEVELS, edge_share, MAX_EDGE_SHARE)
                flipped, _ = compare(screen_pixels(inner), reference_pixels(width - 2, height - 2, flip=True))
                checks.ok(flipped > 2 * mean, "upside-down decode fits as well: %.2f against %.2f", flipped, mean)
                frame = ring_colours(screen_pixels(rect), width, height)
                checks.equal(len(frame), 1, "colours of the control's outermost pixels (the frame) %r" % (frame,))

                for _ in range(3):
                    checks.equal(driver.repaint(number), "repainted", "repaint")
                # The rectangle is the one measured at the load, whatever the control measures later.
                checks.equal(driver.grow(number), "grown", "control made larger")
                checks.equal(driver.repaint(number), "repainted", "repaint")
                checks.equal(driver.end(number, "exit"), 0, "exit code")
            driver.quit()
        loads, renders = olepicture_calls(trace)
        checks.equal(loads, 1, "OleLoadPicture calls over the first paint and four more")
        checks.ok(len(renders) >= 5, "Render calls %d, want one per paint (at least 5)", len(renders))
        if started and rect:
            him_w, him_h = picture_size_himetric()
            want_args = "(1,1), (%d,%d), (0,%d), (%d,%d), 00000000" % (width - 2, height - 2, him_h, him_w, -him_h)
            checks.equal(sorted(set(renders)), [want_args], "Render arguments")


def test_undecodable(folder):
    with checks.case("undecodable picture"):
        garbage = os.path.join(folder, "garbage.jpg")
        with open(garbage, "wb") as f:
            f.write(b"\xff\xd8 this is no picture " * 300)
        installer = make_installer(folder, "garbage.exe", {IDR_BACKGROUND: garbage})
        trace = os.path.join(folder, "garbage-trace.txt")
        with open(trace, "w") as trace_file:
            driver = Driver({"WINEDEBUG": "+olepicture"}, stderr=trace_file)
            started = driver.start(installer)
            checks.ok(started is not None, "dialog did not appear")
            if started:
                number = started[0]
                rect = driver.picture(number)
                left, top, right, bottom = rect or (0, 0, 2, 2)
                for _ in range(3):
                    checks.equal(driver.repaint(number), "repainted", "repaint")
                background = screen_pixels((left - 3, top + 5, left - 2, top + 6))
                inner = (left + 1, top + 1, right - 1, bottom - 1)
                shown = wait_for(lambda: (lambda p: len(set(p[i:i + 3] for i in range(0, len(p), 3))) == 1 and p)(
                    screen_pixels(inner))) or screen_pixels(inner)
                colours = set(shown[i:i + 3] for i in range(0, len(shown), 3))
                checks.equal(colours, {background}, "colours inside the frame (the dialog's own background)")
                frame = ring_colours(screen_pixels(rect), right - left, bottom - top)
                checks.ok(len(frame) == 1 and frame != {background}, "frame colours %r, background %r", frame,
                          background)
                checks.equal(driver.end(number, "exit"), 0, "exit code")
            driver.quit()
        loads, renders = olepicture_calls(trace)
        checks.equal(loads, 1, "OleLoadPicture calls over the first paint and three more")
        checks.equal(len(renders), 0, "Render calls")


def main():
    folder = work_folder("presentation-picture")
    test_drawn(folder)
    test_undecodable(folder)
    checks.finish()


main()
