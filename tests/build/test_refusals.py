"""What make-installer refuses, each with its one-line message naming the file
and the reason, exit status 1, no installer file, no packing and no build
started (the output's and the build root's faults among them, which would
otherwise show only after minutes of packing). Media that pass their check are
shown to pass by a later refusal of another input (the checks run in the order
output, patch folder, picture, music, icon, audio library, build root)."""
import os
import shutil
import subprocess

import checks
import wine
import build_support as support

WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "refusals"))
# A build root that no refused run may create.
BUILD_ROOT = os.path.join(WORK, "never-built")
NAME_UNITS_MAX = 1040 - 260 - 1
# The largest file the installer holds in memory, in bytes.
FILE_LIMIT = 1536 << 20
# The largest file whose block 32-bit Windows holds; above it make-installer warns.
WIN32_BLOCK = 512 << 20


def path(*parts):
    return os.path.join(WORK, *parts)


def patch_with(name, files, extra=None):
    """A patch folder holding the launcher and the given files (name: bytes)."""
    root = support.fresh_folder(path(name))
    for rel, data in {support.LAUNCHER: b"MZ launcher", **files}.items():
        support.write_file(os.path.join(root, *rel.split("/")), data)
    if extra:
        extra(root)
    return root


def sparse(size):
    """Puts a file of size bytes that takes no room on disk into a patch folder."""
    def make(root):
        with open(os.path.join(root, "movie.bin"), "wb") as f:
            f.truncate(size)
    return make


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, errors="backslashreplace")


# Media made by the real tools.
run("convert", "-size", "64x36", "gradient:red-blue", "-interlace", "Plane", path("progressive.jpg"))
run("convert", "-size", "64x36", "gradient:red-blue", "-interlace", "None", path("baseline.jpg"))
run("convert", "-size", "64x36", "gradient:red-blue", path("picture.png"))
run("sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path("music.wav"), "synth", "0.2", "sine", "440")
run("lame", "--silent", path("music.wav"), path("music.mp3"))
run("convert", "-size", "256x256", "xc:orange", "-define", "icon:auto-resize=48,32,16", path("three.ico"))
run("convert", "-size", "256x256", "xc:orange", "-define", "icon:auto-resize=256,48,32,16", path("four.ico"))
support.compile_pe("__declspec(dllexport) int Other(void) { return 1; }\n", path("other.dll"), shared=True)
support.compile_pe("int main(void) { return 0; }\n", path("program.exe"))
with open(path("text.dll"), "w") as f:
    f.write("not a library\n")

good = patch_with("good", {"data/a.txt": b"text"})
longest = "d" * 200 + "/" + "e" * 200 + "/" + "f" * 200 + "/" + "g" * (NAME_UNITS_MAX - 603)
too_long = longest + "h"
file_instead = path("plain-file")
with open(file_instead, "w") as f:
    f.write("x")
a_folder = support.fresh_folder(path("a-folder"))
os.mkfifo(path("fifo.exe"))
os.symlink(good, path("link-to-good"))
read_only = support.read_only_folder()
read_only_reason = support.write_error(read_only)
# A good icon in a folder whose name CMake would take for two.
os.makedirs(path("icons;set"), exist_ok=True)
shutil.copy(path("four.ico"), path("icons;set", "four.ico"))
CMAKE_REASON = ("the path holds '%s', which the installer program's build (CMake) cannot take in a path; "
                "use one without any of %s")
MEDIUM_BREAKERS = "\\ ; :"
BUILD_BREAKERS = '" ' + MEDIUM_BREAKERS

CASES = [
    # name, make-installer arguments (patch, output, options), file named, reason, warning wanted
    ("patch folder missing", [path("nowhere"), path("out.exe")], path("nowhere"), "the patch folder does not exist"),
    ("patch folder is a file", [file_instead, path("out.exe")], file_instead, "is not a folder"),
    ("patch folder empty", [patch_with("empty", {}, lambda r: os.remove(os.path.join(r, support.LAUNCHER))),
                            path("out.exe")], path("empty"), "the patch folder holds no files"),
    ("only empty folders", [patch_with("hollow", {}, lambda r: (os.remove(os.path.join(r, support.LAUNCHER)),
                                                                 os.makedirs(os.path.join(r, "a", "b")))),
                            path("out.exe")], path("hollow"), "the patch folder holds no files"),
    ("colon in a name", [patch_with("colon", {"data/a:b.txt": b"x"}), path("out.exe")],
     path("colon", "data", "a:b.txt"), "the name holds ':', which Windows does not allow"),
    ("control character", [patch_with("control", {"a\x01b.txt": b"x"}), path("out.exe")],
     path("control", "a\\x01b.txt"), "the name holds the control character 0x01, which Windows does not allow"),
    ("trailing dot", [patch_with("dot", {"readme.": b"x"}), path("out.exe")],
     path("dot", "readme."), "the name ends with a space or a dot, which Windows drops"),
    ("device name", [patch_with("device", {"sub/CON.txt": b"x"}), path("out.exe")],
     path("device", "sub", "CON.txt"), "'CON' is a Windows device name"),
    ("device name in lower case", [patch_with("device2", {"aux": b"x"}), path("out.exe")],
     path("device2", "aux"), "'aux' is a Windows device name"),
    ("names differing in case", [patch_with("case", {"Data.txt": b"x", "data.txt": b"y"}), path("out.exe")],
     path("case", "data.txt"), "differs from 'Data.txt' only in letter case, and Windows sees one name"),
    ("leading space", [patch_with("space", {" lead.txt": b"x"}), path("out.exe")],
     path("space", " lead.txt"), "the name begins with a space, which 7-Zip's file list drops"),
    ("path too long", [patch_with("long", {too_long: b"x"}), path("out.exe")],
     path("long", *too_long.split("/")),
     "the path is %d UTF-16 units long; at most %d fit after a 260-character target folder"
     % (NAME_UNITS_MAX + 1, NAME_UNITS_MAX)),
    ("symbolic link", [patch_with("link", {}, lambda r: os.symlink(support.LAUNCHER, os.path.join(r, "link.exe"))),
                       path("out.exe")],
     path("link", "link.exe"), "is a symbolic link; put the file itself in the patch folder"),
    ("output inside the patch folder", [good, os.path.join(good, "setup.exe")], os.path.join(good, "setup.exe"),
     "the installer must not be written inside the patch folder"),
    ("output folder missing", [good, path("no-such-folder", "setup.exe")], path("no-such-folder", "setup.exe"),
     "the folder to write the installer into does not exist"),
    ("output is a folder", [good, a_folder], a_folder, "is a folder; give the name of the installer file to write"),
    ("output is a pipe", [good, path("fifo.exe")], path("fifo.exe"), "exists and is not a regular file"),
    ("output folder read-only", [good, os.path.join(read_only, "setup.exe")], os.path.join(read_only, "setup.exe"),
     "the folder to write the installer into cannot be written: %s" % read_only_reason),
    ("output through a link to the patch folder", [good, path("link-to-good", "setup.exe")],
     path("link-to-good", "setup.exe"), "the installer must not be written inside the patch folder"),
    ("patch folder through a link, output inside it", [path("link-to-good"), os.path.join(good, "setup.exe")],
     os.path.join(good, "setup.exe"), "the installer must not be written inside the patch folder"),
    ("build root inside the patch folder", [good, path("out.exe"), "--build-root", path("link-to-good", "build")],
     path("link-to-good", "build"), "the build folders must not be kept inside the patch folder"),
    ("build root is a file", [good, path("out.exe"), "--build-root", file_instead], file_instead,
     "the build root is not a folder"),
    ("build root below a file", [good, path("out.exe"), "--build-root", os.path.join(file_instead, "b")],
     os.path.join(file_instead, "b"), "the build root cannot be written: Not a directory"),
    ("build root read-only", [good, path("out.exe"), "--build-root", os.path.join(read_only, "b")],
     os.path.join(read_only, "b"), "the build root cannot be written: %s" % read_only_reason),
    ("build root with a quote", [good, path("out.exe"), "--build-root", path('build "1"')], path('build "1"'),
     CMAKE_REASON % ('"', BUILD_BREAKERS)),
    ("build root with a backslash", [good, path("out.exe"), "--build-root", path("build\\1")], path("build\\1"),
     CMAKE_REASON % ("\\", BUILD_BREAKERS)),
    ("build root with a semicolon", [good, path("out.exe"), "--build-root", path("build;1")], path("build;1"),
     CMAKE_REASON % (";", BUILD_BREAKERS)),
    ("build root with a colon", [good, path("out.exe"), "--build-root", path("build:1")], path("build:1"),
     CMAKE_REASON % (":", BUILD_BREAKERS)),
    ("good icon in a folder with a semicolon", [good, path("out.exe"), "--icon", path("icons;set", "four.ico")],
     path("icons;set", "four.ico"), CMAKE_REASON % (";", MEDIUM_BREAKERS)),
    ("empty output", [good, ""], "INSTALLER.exe", "the value is empty"),
    ("empty patch folder path", ["", path("out.exe")], "PATCH_FOLDER", "the value is empty"),
    ("empty picture", [good, path("out.exe"), "--picture", ""], "--picture",
     "the value is empty; name a file, or leave the option out for the demo picture"),
    ("empty music", [good, path("out.exe"), "--music", ""], "--music",
     "the value is empty; name a file, or leave the option out for the demo music"),
    ("empty icon", [good, path("out.exe"), "--icon", ""], "--icon",
     "the value is empty; name a file, or leave the option out for the demo icon"),
    ("empty audio library", [good, path("out.exe"), "--audio-library", ""], "--audio-library",
     "the value is empty; name a file, or leave the option out for the project's own library"),
    ("folder as picture", [good, path("out.exe"), "--picture", a_folder], a_folder,
     "is a folder, not the picture file"),
    ("pipe as music", [good, path("out.exe"), "--music", path("fifo.exe")], path("fifo.exe"),
     "is not a regular file, so it cannot be the music file"),
    ("progressive JPEG", [good, path("out.exe"), "--picture", path("progressive.jpg")], path("progressive.jpg"),
     "the picture is a progressive JPEG, not a baseline JPEG"),
    ("PNG picture", [good, path("out.exe"), "--picture", path("picture.png")], path("picture.png"),
     "the picture is not a JPEG file"),
    ("picture missing", [good, path("out.exe"), "--picture", path("none.jpg")], path("none.jpg"),
     "the picture file does not exist"),
    ("WAV music after a baseline JPEG",
     [good, path("out.exe"), "--picture", path("baseline.jpg"), "--music", path("music.wav")], path("music.wav"),
     "the music is not an MP3 file (no MPEG audio layer III frames at byte 0)"),
    ("JPEG as music", [good, path("out.exe"), "--music", path("baseline.jpg")], path("baseline.jpg"),
     "the music is not an MP3 file (no MPEG audio layer III frames at byte 0)"),
    ("icon with three sizes after an MP3",
     [good, path("out.exe"), "--music", path("music.mp3"), "--icon", path("three.ico")], path("three.ico"),
     "the icon lacks the 256x256 image; it needs 16x16, 32x32, 48x48 and 256x256"),
    ("JPEG as icon", [good, path("out.exe"), "--icon", path("baseline.jpg")], path("baseline.jpg"),
     "the icon is not a Windows .ico file"),
    ("text as audio library after a four-size icon",
     [good, path("out.exe"), "--icon", path("four.ico"), "--audio-library", path("text.dll")], path("text.dll"),
     "the audio library is not a Windows DLL"),
    ("program as audio library", [good, path("out.exe"), "--audio-library", path("program.exe")],
     path("program.exe"), "the audio library is not a 32-bit x86 Windows DLL"),
    ("DLL without the audio functions", [good, path("out.exe"), "--audio-library", path("other.dll")],
     path("other.dll"), "the audio library does not export BASS_Init, BASS_StreamCreateFile, "
                        "BASS_ChannelSetAttribute, BASS_ChannelSlideAttribute, BASS_ChannelPlay, BASS_Free"),
    ("file larger than the installer holds", [patch_with("huge", {}, sparse(FILE_LIMIT + 1)), path("out.exe")],
     path("huge", "movie.bin"), "is %d bytes; the installer holds each file in memory whole, and at most %d bytes "
                                "(1536 MiB) fit" % (FILE_LIMIT + 1, FILE_LIMIT)),
    ("largest file passes, then the picture is refused",
     [patch_with("largest", {}, sparse(FILE_LIMIT)), path("out.exe"), "--picture", path("picture.png")],
     path("picture.png"), "the picture is not a JPEG file"),
    ("longest name passes, then the picture is refused",
     [patch_with("longest", {longest: b"x"}), path("out.exe"), "--picture", path("picture.png")],
     path("picture.png"), "the picture is not a JPEG file"),
]

# Packing starts with a folder of its own under TMPDIR.
TEMPORARY = support.fresh_folder(path("tmp"))
ENVIRONMENT = dict(os.environ, TMPDIR=TEMPORARY)

for name, arguments, named, reason in CASES:
    with checks.case(name):
        output = arguments[1]
        if os.path.isfile(output):
            os.remove(output)
        options = list(arguments[2:])
        build_root = BUILD_ROOT
        if "--build-root" in options:
            at = options.index("--build-root")
            build_root = options.pop(at + 1)
            options.pop(at)
        result = support.make_installer(*arguments[:2], *options, build_root=build_root, env=ENVIRONMENT)
        checks.equal(result.returncode, 1, "exit status")
        lines = [line for line in result.stderr.splitlines() if ": warning: " not in line]
        want = "make-installer: %s: %s" % (named, reason)
        checks.equal(lines, [want.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")],
                     "message")
        checks.equal(result.stdout, "", "standard output")
        checks.ok(not os.path.isfile(output), "an installer was written: %s", output)
        checks.ok(not os.path.exists(output + ".partial"), "a partial installer was left: %s.partial", output)
        checks.ok(not os.path.exists(BUILD_ROOT), "a build was started in %s", BUILD_ROOT)
        checks.equal(os.listdir(TEMPORARY), [], "packing folders in TMPDIR")

with checks.case("not UTF-8"):
    root = patch_with("bytes", {})
    with open(os.path.join(os.fsencode(root), b"\xff.txt"), "wb") as f:
        f.write(b"x")
    result = support.make_installer(root, path("out.exe"), build_root=BUILD_ROOT)
    checks.equal(result.returncode, 1, "exit status")
    checks.equal(result.stderr.strip(), "make-installer: %s/\\xff.txt: the name is not valid UTF-8, so it has no "
                 "UTF-16 form to store" % root, "message")
    checks.ok(not os.path.exists(path("out.exe")), "an installer was written")

# Every entry's problems in one run, as a compiler lists its errors: one line
# each in the folder's order, then their count; past 100 the count says how
# many were shown.
ALL_AT_ONCE = [("aux.txt", "'aux' is a Windows device name"),
               ("sub/CON", "'CON' is a Windows device name"),
               ("sub/a|b.txt", "the name holds '|', which Windows does not allow"),
               ("sub/Readme.txt", None), ("sub/readme.txt", "differs from 'Readme.txt' only in letter case, and "
                                                            "Windows sees one name"),
               ("说明.", "the name ends with a space or a dot, which Windows drops")]
with checks.case("every problem in one run"):
    root = patch_with("all-at-once", {name: b"x" for name, _ in ALL_AT_ONCE},
                      lambda r: os.symlink(support.LAUNCHER, os.path.join(r, "sub", "link.exe")))
    problems = sorted([(os.path.join(root, *name.split("/")), reason) for name, reason in ALL_AT_ONCE if reason] +
                      [(os.path.join(root, "sub", "link.exe"), "is a symbolic link; put the file itself in the "
                                                                "patch folder")])
    result = support.make_installer(root, path("out.exe"), build_root=BUILD_ROOT)
    checks.equal(result.returncode, 1, "exit status")
    checks.equal(result.stderr.splitlines(), ["make-installer: %s: %s" % problem for problem in problems] +
                 ["make-installer: %s: %d problems with the patch folder's entries; nothing was built" %
                  (root, len(problems))], "messages")
    checks.ok(not os.path.exists(BUILD_ROOT), "a build was started in %s", BUILD_ROOT)

with checks.case("problems past what is listed"):
    names = ["bad%03d?.txt" % k for k in range(150)]
    root = patch_with("many", {name: b"x" for name in names})
    result = support.make_installer(root, path("out.exe"), build_root=BUILD_ROOT)
    lines = result.stderr.splitlines()
    checks.equal((result.returncode, len(lines)), (1, 101), "exit status, lines")
    checks.equal(lines[:1] + lines[99:], ["make-installer: %s: the name holds '?', which Windows does not allow" %
                                          os.path.join(root, name) for name in (names[0], names[99])] +
                 ["make-installer: %s: 150 problems with the patch folder's entries (100 shown); nothing was built" %
                  root], "first, last and count lines")

with checks.case("no launcher: a warning, then a refusal"):
    root = patch_with("no-launcher", {"data/a.txt": b"x"}, lambda r: os.rename(
        os.path.join(r, support.LAUNCHER), os.path.join(r, "pernoctaliumchs.EXE")))
    result = support.make_installer(root, path("out.exe"), "--picture", path("picture.png"), build_root=BUILD_ROOT)
    checks.equal(result.returncode, 1, "exit status")
    checks.equal(result.stderr.splitlines(), [
        "make-installer: warning: %s: no PernoctaliumCHS.exe at the top level (found 'pernoctaliumchs.EXE'); "
        "the success message and the desktop shortcut name that file" % root,
        "make-installer: %s: the picture is not a JPEG file" % path("picture.png")], "messages")

# The warning for patches that need 64-bit Windows: one line naming the
# largest file, only above what 32-bit Windows holds in one piece.
WIN32_WARNING = ("make-installer: warning: %s: %d bytes, unpacked in one piece; 32-bit Windows holds at most 512 MiB "
                 "in one piece, so the patch needs 64-bit Windows (on 32-bit Windows the install stops with result "
                 "code 2)")
for name, sizes, warned in [("largest file at what 32-bit Windows holds", [WIN32_BLOCK, 1 << 20], None),
                            ("one file above it", [WIN32_BLOCK + 1], WIN32_BLOCK + 1),
                            ("several above it: one line, the largest", [WIN32_BLOCK + 2, FILE_LIMIT, WIN32_BLOCK + 1],
                             FILE_LIMIT)]:
    with checks.case(name):
        def make(root, sizes=sizes):
            for k, size in enumerate(sizes):
                with open(os.path.join(root, "movie%d.bin" % k), "wb") as f:
                    f.truncate(size)
        root = patch_with("win32-" + str(len(sizes)) + str(warned), {}, make)
        result = support.make_installer(root, path("out.exe"), "--picture", path("picture.png"), build_root=BUILD_ROOT)
        checks.equal(result.returncode, 1, "exit status")
        want = [] if warned is None else [WIN32_WARNING % (os.path.join(root, "movie%d.bin" % sizes.index(warned)),
                                                           warned)]
        checks.equal(result.stderr.splitlines(), want + [
            "make-installer: %s: the picture is not a JPEG file" % path("picture.png")], "messages")

support.release_folder(read_only)
checks.finish()
