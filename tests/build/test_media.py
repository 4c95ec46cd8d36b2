"""make-installer embeds the media it is given: the picture, the music and the
audio library byte for byte, and every image of the icon; without options the
installer carries the project's own media instead, and the build says so, one
line per demo medium."""
import glob
import os
import shlex
import shutil
import struct
import subprocess

import checks
import wine
import build_support as support

WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "media"))
AUDIO_LIBRARY = os.path.join(wine.WIN32, "audio", "installer_audio.dll")


def path(name):
    return os.path.join(WORK, name)


def made(*argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    checks.equal(result.returncode, 0, "%s exit status" % argv[0])


def read(name):
    with open(name, "rb") as f:
        return f.read()


def icon_images(data):
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for k in range(count):
        size, offset = struct.unpack_from("<II", data, 6 + 16 * k + 8)
        images.append(data[offset:offset + size])
    return images


with checks.case("media made by the real tools"):
    made("convert", "-size", "506x285", "gradient:#203040-#c08040", "-fill", "white",
         "-draw", "rectangle 30,40 200,120", "-interlace", "None", "-quality", "90", path("picture.jpg"))
    made("sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path("music.wav"), "synth", "2", "sine", "330")
    made("lame", "--silent", "-b", "128", path("music.wav"), path("music.mp3"))
    made("convert", "-size", "256x256", "xc:#3060a0", "-fill", "#f0c040", "-draw", "circle 128,128 128,40",
         "-define", "icon:auto-resize=256,48,32,16", path("icon.ico"))
    made("cp", AUDIO_LIBRARY, path("audio.dll"))

patch = support.fresh_folder(path("patch"))
support.write_file(os.path.join(patch, support.LAUNCHER), b"MZ launcher stand-in")
support.write_file(os.path.join(patch, "data", "a.txt"), b"text")
DEMO_NOTES = ["make-installer: using the demo %s; pass --%s FILE for your own" % (name, name)
              for name in ("picture", "music", "icon")]


def demo_notes(stderr):
    return [line for line in stderr.splitlines() if "demo" in line]

with checks.case("all four options"):
    output = path("custom.exe")
    result = support.make_installer(patch, output, "--picture", path("picture.jpg"), "--music", path("music.mp3"),
                                    "--icon", path("icon.ico"), "--audio-library", path("audio.dll"))
    checks.equal(result.returncode, 0, "exit status")
    if result.returncode != 0:
        print(result.stderr)
    checks.equal(demo_notes(result.stderr), [], "notes about demo media")
    custom = read(output) if os.path.exists(output) else b""
    for name in ("picture.jpg", "music.mp3", "audio.dll"):
        checks.ok(read(path(name)) in custom, "%s is not in the installer", name)
    images = icon_images(read(path("icon.ico")))
    checks.equal(len(images), 4, "images in the test icon")
    for k, image in enumerate(images):
        checks.ok(image in custom, "icon image %d (%d bytes) is not in the installer", k, len(image))

with checks.case("an icon in a folder whose path holds a quote, and the build log's commands"):
    # The resource script names the icon's file in a string of its own; the
    # log lists each command as a shell splits it back.
    quoted = support.fresh_folder(path('icons "quoted"'))
    icon = os.path.join(quoted, "icon.ico")
    made("cp", path("icon.ico"), icon)
    # A build folder configured by an earlier run is built without being
    # configured again: this case wants the configure command in the log.
    for media in glob.glob(os.path.join(support.BUILD_ROOT, "*", "media.txt")):
        if "INSTALLER_ICON=%s\n" % icon in read(media).decode("utf-8"):
            shutil.rmtree(os.path.dirname(media))
    result = support.make_installer(patch, path("quoted-icon.exe"), "--icon", icon)
    checks.equal(result.returncode, 0, "exit status")
    if result.returncode != 0:
        print(result.stderr)
    built = read(path("quoted-icon.exe")) if os.path.exists(path("quoted-icon.exe")) else b""
    for k, image in enumerate(icon_images(read(icon))):
        checks.ok(image in built, "icon image %d (%d bytes) is not in the installer", k, len(image))
    logs = [os.path.join(os.path.dirname(media), "make-installer.log")
            for media in glob.glob(os.path.join(support.BUILD_ROOT, "*", "media.txt"))
            if "INSTALLER_ICON=%s\n" % icon in read(media).decode("utf-8")]
    checks.equal(len(logs), 1, "build folders for the quoted icon")
    with open(logs[0] if logs else os.devnull, encoding="utf-8") as f:
        commands = [shlex.split(line[2:]) for line in f if line.startswith("$ ")]
    configured = [command for command in commands if "-DINSTALLER_ICON=" + icon in command]
    checks.equal(len(configured), 1, "commands in the log with the argument -DINSTALLER_ICON=%s" % icon)

with checks.case("no options: the project's own media"):
    output = path("default.exe")
    result = support.make_installer(patch, output)
    checks.equal(result.returncode, 0, "exit status")
    checks.equal(demo_notes(result.stderr), DEMO_NOTES, "notes about demo media")
    default = read(output) if os.path.exists(output) else b""
    checks.ok(len(default) > 0, "no installer")
    for name in ("picture.jpg", "music.mp3"):
        checks.ok(read(path(name)) not in default, "%s is in the installer built without options", name)

with checks.case("a picture of its own: only the demo music and icon named"):
    result = support.make_installer(patch, path("picture-only.exe"), "--picture", path("picture.jpg"))
    checks.equal(result.returncode, 0, "exit status")
    checks.equal(demo_notes(result.stderr), DEMO_NOTES[1:], "notes about demo media")

checks.finish()
