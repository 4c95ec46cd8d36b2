"""What make-installer tells a patch author besides refusals: the defaults in
--help under the names in docs/building-installers.md, the default build root whole on one line
however long its path and whatever it holds, warnings for paths that Windows cannot open
without long-path support and for a name without .exe, a line for a name
that Windows starts unelevated, counts in words that
agree with their number, the output's mode from the umask, and progress: a
live percentage on a terminal while 7-Zip packs and while the packer checks,
plain lines elsewhere, the terminal's final text the same as the plain one."""
import os
import pty
import re
import shutil
import subprocess
import tempfile

import checks
import wine
import build_support as support

WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "messages"))
# A build root no run that is refused may create.
NEVER_BUILT = os.path.join(WORK, "never-built")
FILE_WARN_UNITS = 159
FOLDER_WARN_UNITS = 147


def path(*parts):
    return os.path.join(WORK, *parts)


support.compile_pe("int main(void) { return 0; }\n", path("launcher.exe"))
with open(path("launcher.exe"), "rb") as f:
    LAUNCHER = f.read()
subprocess.run(["convert", "-size", "8x8", "xc:red", path("picture.png")], check=True)


def lines_of(text):
    return [line for line in text.splitlines() if line]


def without_times(lines):
    return [re.sub(r" \((\d+\.\d s|\d+ min \d+ s)\)$", " (TIME)", line) for line in lines]


def help_text():
    result = subprocess.run([support.MAKE_INSTALLER, "--help"], capture_output=True, text=True)
    checks.equal(result.returncode, 0, "--help exit status")
    return result.stdout


with checks.case("--help names the defaults"):
    text = " ".join(help_text().split("options:", 1)[-1].split())
    for option, default in (("--picture", "the demo picture"), ("--music", "the demo music"),
                            ("--icon", "the demo icon"), ("--audio-library", "the project's own"),
                            ("--build-root", os.path.join(wine.SOURCE, "build", "installers"))):
        m = re.search(re.escape(option) + r" [A-Z.a-z0-9]+ (.*?)(?= --[a-z]|$)", text)
        described = m.group(1) if m else ""
        checks.ok("(default: " + default in described, "%s: %r names no default %r", option, described, default)

# Clones whose default build root --help names: a long path with hyphens and
# spaces, one with a percent sign (argparse's own mark in help text), and a
# short one that fits beside the words before it.
HELP_CLONES = [
    # name, clone folder, COLUMNS, whether the path stays on the line of "(default:"
    ("long, hyphens and spaces", path("a clone with spaces", "patch-installer-" + "long-folder-name-" * 5 + "end"),
     80, False),
    ("the same, 40 columns", path("a clone with spaces", "patch-installer-" + "long-folder-name-" * 5 + "end"),
     40, False),
    # Wide enough for the path beside the words however deep the build folder is.
    ("a percent sign", path("100% patch-installer"), 1000, True),
    ("short", None, 80, True),
]
SHORT_CLONE = tempfile.mkdtemp(prefix="mi-")

for name, clone, columns, inline in HELP_CLONES:
    with checks.case("--help keeps the build root whole: " + name):
        clone = clone or SHORT_CLONE
        result = subprocess.run([support.copy_make_installer(clone), "--help"], capture_output=True,
                                text=True, env=dict(os.environ, COLUMNS=str(columns)))
        checks.equal(result.returncode, 0, "--help exit status")
        root = os.path.join(clone, "build", "installers")
        lines = result.stdout.splitlines()
        holding = [line for line in lines if root in line]
        checks.equal(len(holding), 1, "lines holding %r whole" % root)
        # The usage paragraph keeps each [--option VALUE] whole, as argparse does.
        described = result.stdout.split("\n\n", 1)[-1].splitlines()
        # A word longer than the width (a variable's name) cannot be broken either.
        wide = [line for line in described
                if len(line) > columns and root not in line and len(line.split()) > 1]
        checks.equal(wide, [], "lines wider than %d columns below the usage, besides the path's and "
                     "single words" % columns)
        checks.ok("(default: %s)" % root in " ".join(result.stdout.split()), "no '(default: %s)' in %r", root,
                  result.stdout[-400:])
        checks.equal(bool(holding) and "(default: " + root in holding[0], inline,
                     "path beside '(default:' on %r" % holding[:1])
shutil.rmtree(SHORT_CLONE)

with checks.case("--help and the authors' guide use the same names"):
    usage = " ".join(help_text().split("\n\n")[0].split())
    with open(os.path.join(wine.SOURCE, "docs", "building-installers.md"), encoding="utf-8") as f:
        guide = f.read()
    m = re.search(r"```sh\n(scripts/make-installer [^`]*)```", guide)
    synopsis = " ".join(m.group(1).replace("\\\n", " ").split()) if m else ""
    checks.ok(synopsis != "", "no make-installer synopsis in docs/building-installers.md")

    def names(text, after):
        options = sorted(re.findall(r"\[(--[a-z-]+) ([^\]]+)\]", text))
        positionals = re.sub(r"\[[^\]]*\]", " ", text.split(after, 1)[-1]).split()
        return options, positionals

    checks.equal(names(synopsis, "scripts/make-installer"), names(usage.replace("[-h]", ""), "make-installer"),
                 "options and positional names (docs/building-installers.md, --help)")


def patch_with(name, files=(), folders=()):
    root = support.fresh_folder(path(name))
    support.write_file(os.path.join(root, support.LAUNCHER), LAUNCHER)
    for rel in files:
        support.write_file(os.path.join(root, *rel.split("/")), b"x")
    for rel in folders:
        os.makedirs(os.path.join(root, *rel.split("/")))
    return root


def long_name(units, end=""):
    """A relative path of the given UTF-16 length, in levels of at most 100."""
    body = units - len(end.encode("utf-16-le")) // 2
    levels = []
    while body > 101:
        levels.append("d" * 99)
        body -= 100
    return "/".join(levels + ["f" * body + end])


def file_warning(root, rel, units):
    return ("make-installer: warning: %s: the path is %d UTF-16 units long; under a game folder of 100 units "
            "Windows without long-path support cannot open it (259 units at most)"
            % (os.path.join(root, *rel.split("/")), units))


def folder_warning(root, rel, units):
    return ("make-installer: warning: %s: the folder's path is %d UTF-16 units long; under a game folder of 100 "
            "units Windows without long-path support cannot create it (247 units at most)"
            % (os.path.join(root, *rel.split("/")), units))


AT_FILE_LIMIT = long_name(FILE_WARN_UNITS, ".txt")
OVER_FILE_LIMIT = long_name(FILE_WARN_UNITS + 1, ".txt")
# U+20000 takes two UTF-16 units: 159 characters, 160 units.
TWO_UNITS = long_name(FILE_WARN_UNITS + 1, "\U00020000")
AT_FOLDER_LIMIT = long_name(FOLDER_WARN_UNITS)
OVER_FOLDER_LIMIT = long_name(FOLDER_WARN_UNITS + 1)

WARNING_CASES = [
    # name, patch files, patch folders, output name, warnings wanted (given the patch root)
    ("file path at the limit", [AT_FILE_LIMIT], [], "setup.exe", lambda root: []),
    ("file path one over", [OVER_FILE_LIMIT], [], "setup.exe",
     lambda root: [file_warning(root, OVER_FILE_LIMIT, FILE_WARN_UNITS + 1)]),
    ("a character of two units", [TWO_UNITS], [], "setup.exe",
     lambda root: [file_warning(root, TWO_UNITS, FILE_WARN_UNITS + 1)]),
    ("folder path at the limit", [], [AT_FOLDER_LIMIT], "setup.exe", lambda root: []),
    ("folder path one over, and a file in it", [OVER_FOLDER_LIMIT + "/a"], [], "setup.exe",
     lambda root: [folder_warning(root, OVER_FOLDER_LIMIT, FOLDER_WARN_UNITS + 1)]),
    ("every long path", [OVER_FILE_LIMIT, "b/" + OVER_FILE_LIMIT], [], "setup.exe",
     lambda root: [file_warning(root, OVER_FILE_LIMIT, FILE_WARN_UNITS + 1),
                   file_warning(root, "b/" + OVER_FILE_LIMIT, FILE_WARN_UNITS + 3)]),
    ("output without .exe", [], [], "setup.bin", lambda root: [
        "make-installer: warning: %s: the name does not end in .exe; Windows starts a downloaded file as a "
        "program only by that ending" % path("setup.bin")]),
    ("output ending in .EXE", [], [], "SETUP.EXE", lambda root: []),
]

for k, (name, files, folders, output, wanted) in enumerate(WARNING_CASES):
    with checks.case(name):
        root = patch_with("warn-%d" % k, files, folders)
        # The picture's refusal ends the run before anything is packed.
        result = support.make_installer(root, path(output), "--picture", path("picture.png"),
                                        build_root=NEVER_BUILT)
        got = lines_of(result.stderr)
        checks.equal(got[:-1], wanted(root), "warnings")
        checks.equal(got[-1:], ["make-installer: %s: the picture is not a JPEG file" % path("picture.png")],
                     "last line")

checks.ok(not os.path.exists(NEVER_BUILT), "a build was started in %s", NEVER_BUILT)

# One of each: the counts read "1 file", "1 executable", "1 folder".
single = patch_with("single", folders=["save"])

# Windows' installer detection elevates a program whose name holds one of its
# words; for any other name one line says what that means. Said only by a run
# that passes its checks, so these are whole builds.
ELEVATION_CASES = [
    # output name, the line wanted
    ("PernoctaliumCHS.exe", True),
    ("苇岚钟汉化补丁.exe", True),
    ("PernoctaliumCHS-patch.exe", True),
    ("MyINSTALLER.exe", False),
    ("game-Update-1.2.exe", False),
    ("PernoctaliumCHS-setup.exe", False),
]
for output_name, wanted in ELEVATION_CASES:
    with checks.case("elevation line for " + output_name):
        output = path("elevation", output_name)
        os.makedirs(os.path.dirname(output), exist_ok=True)
        result = support.make_installer(single, output)
        checks.equal(result.returncode, 0, "exit status")
        got = [line for line in lines_of(result.stderr) if "installer detection" in line]
        want = ["make-installer: %s: the name holds none of the words Windows' installer detection looks for "
                "(install, setup, update), so the installer runs unelevated: a game under Program Files needs "
                "\"Run as administrator\"" % output] if wanted else []
        checks.equal(got, want, "elevation line")
UMASK_CASES = [("umask 077", 0o077, 0o700), ("umask 002", 0o002, 0o775)]
for name, umask, mode in UMASK_CASES:
    with checks.case(name):
        output = path("single-%03o.exe" % umask)
        shell = ("sh", "-c", 'umask %03o; exec "$0" "$@"' % umask)
        result = support.make_installer(single, output, wrapper=shell)
        checks.equal(result.returncode, 0, "exit status")
        if result.returncode != 0:
            print(result.stderr)
            continue
        checks.equal(oct(os.stat(output).st_mode & 0o7777), oct(mode), "mode of the installer")
        payload = [line for line in lines_of(result.stderr) if line.startswith("make-installer: payload: ")]
        checks.equal(without_times(payload), [
            "make-installer: payload: 1 file (1 executable), 1 folder, %d bytes packed (TIME)"
            % int(re.search(r"(\d+) bytes packed", payload[0]).group(1)) if payload else "?"], "payload line")


def on_terminal(argv):
    """Runs argv with its standard error on a pseudo-terminal; gives the exit
    status, standard output and everything written to the terminal."""
    master, slave = pty.openpty()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    written = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        written += chunk
    os.close(master)
    out = process.stdout.read()
    process.wait()
    # The terminal turns every newline into a carriage return and a newline.
    return process.returncode, out.decode(), written.decode("utf-8", "replace").replace("\r\n", "\n")


def screen_lines(text):
    """What a terminal shows at the end: carriage returns go back to the
    start of the line, ESC [ K clears the rest of it."""
    lines = []
    for raw in text.split("\n"):
        line, column = [], 0
        for piece in re.split(r"(\r|\x1b\[K)", raw):
            if piece == "\r":
                column = 0
            elif piece == "\x1b[K":
                del line[column:]
            else:
                line[column:column + len(piece)] = list(piece)
                column += len(piece)
        lines.append("".join(line))
    return [line for line in lines if line]


def percentages(text, step):
    return [int(p) for p in re.findall(r"\rmake-installer: " + re.escape(step) + r": +(\d+)%", text)]


# Random letters of a small alphabet pack slowly enough at -mx=9 (about 2 MB/s
# a thread) for 7-Zip to report along the way; random bytes would be stored.
TEXT_ALPHABET = bytes(b"etaoinshrdlucmfw   "[i % 19] for i in range(256))
big = patch_with("big")
support.write_file(os.path.join(big, "movie", "opening.dat"), os.urandom(5 << 20).translate(TEXT_ALPHABET))
PACKING = "packing 2 files and 1 folder, %d bytes, with 7-Zip" % ((5 << 20) + len(LAUNCHER))
CHECKING = "checking the payload with the installer's decoder"
plain_lines = []

with checks.case("progress: not a terminal"):
    result = support.make_installer(big, path("big-plain-setup.exe"))
    checks.equal(result.returncode, 0, "exit status")
    checks.ok("\r" not in result.stderr and "%" not in result.stderr, "progress in plain output: %r",
              result.stderr[-300:])
    plain_lines = without_times(lines_of(result.stderr))
    steps = [line for line in plain_lines if not line.startswith("make-installer: using the demo ")]
    checks.equal([re.sub(r"\d+ bytes packed", "N bytes packed", line) for line in steps], [
        "make-installer: " + PACKING,
        "make-installer: payload: 2 files (1 executable), 1 folder, N bytes packed (TIME)",
        "make-installer: building the installer program",
        "make-installer: installer program built (TIME)",
        "make-installer: " + CHECKING,
        "make-installer: every item unpacks (TIME)"], "step lines")

with checks.case("progress: on a terminal"):
    status, out, written = on_terminal([support.MAKE_INSTALLER, "--build-root", support.BUILD_ROOT, big,
                                        path("big-terminal-setup.exe")])
    checks.equal(status, 0, "exit status")
    for step, want_end in ((PACKING, False), (CHECKING, True)):
        shown = percentages(written, step)
        checks.ok(any(0 < p < 100 for p in shown), "%s: no percentage between 0 and 100 in %s", step, shown)
        checks.equal(shown, sorted(shown), step + ": percentages in order")
        if want_end:
            checks.equal(shown[-1:], [100], step + ": last percentage")
    checks.equal(without_times(screen_lines(written)), plain_lines, "the terminal's final text")
    checks.equal(support.published_lines(out).get("path"), path("big-terminal-setup.exe"), "published path")

checks.finish()
