"""The newcomer's road: scripts/bootstrap prints one line per step with its
time; scripts/demo without a display shows that set-up, installs, and ends
with a command that starts the installed launcher, which works without a
display too; Wine's log holds text, not reg's answer in another code page;
and the README names every change the set-up makes to the system."""
import os
import re
import shlex
import shutil
import subprocess

import checks
import wine

BOOTSTRAP = os.path.join(wine.SOURCE, "scripts", "bootstrap")
DEMO = os.path.join(wine.SOURCE, "scripts", "demo")
# The demo's build folder: its make-installer builds share the build tests' root.
DEMO_BUILD = os.path.join(wine.BUILD, "build-tests")
STEPS = ["Debian packages", "LZMA SDK sources", "Wine prefix template", "zh_CN.UTF-8 locale for Wine"]
STEP_LINE = re.compile(r"bootstrap: (.+?): .+ \(\d+\.\d s\)")
HEADLESS = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, env=HEADLESS)


def step_names(lines):
    """The names of the steps, of those named in STEPS, in the order printed."""
    return [m.group(1) for m in map(STEP_LINE.fullmatch, lines) if m and m.group(1) in STEPS]


with checks.case("bootstrap: one line per step with its time"):
    result = run([BOOTSTRAP])
    checks.equal(result.returncode, 0, "exit status")
    lines = result.stdout.splitlines()
    checks.equal(step_names(lines), STEPS, "steps")
    others = [line for line in lines[:-1] if not STEP_LINE.fullmatch(line)]
    checks.equal(others, [], "lines other than steps with their times")
    checks.ok(lines[-1:] and lines[-1].startswith("bootstrap: ready"), "last line: %r", lines[-1:])
    checks.equal(result.stderr, "", "standard error")

with checks.case("demo without a display"):
    result = run([DEMO, DEMO_BUILD])
    checks.equal(result.returncode, 0, "exit status")
    lines = result.stdout.splitlines()
    checks.equal(step_names(lines), STEPS, "the set-up's steps in the demo's output")
    checks.ok("demo: the installer ended with exit status 0" in lines, "no exit status 0 in %s", lines[-20:])
    hint = re.fullmatch(r"demo: start the patched launcher with: (.*)", lines[-1] if lines else "")
    checks.ok(hint is not None, "last line: got %r, want the launcher's command", lines[-1:])

with checks.case("the demo's command for the launcher, without a display"):
    command = shlex.split(hint.group(1)) if hint else [DEMO, "--launcher", DEMO_BUILD]
    checks.equal(command, [DEMO, "--launcher", DEMO_BUILD], "command")
    result = run(command)
    checks.equal(result.returncode, 0, "exit status")
    lines = result.stdout.splitlines()
    checks.ok("demo: the launcher ended with exit status 0" in lines, "the launcher did not end: %s", lines)
    shot = [line.split(": ", 2)[2] for line in lines if line.startswith("demo: screenshot of the launcher's message: ")]
    checks.equal(shot, [os.path.join(DEMO_BUILD, "demo", "screenshot-launcher.png")], "screenshot")
    if shot:
        size = subprocess.run(["identify", "-format", "%w x %h", shot[0]], capture_output=True, text=True)
        checks.equal(size.stdout, "1024 x 768", "screenshot size")

with checks.case("the demo's Wine log"):
    with open(os.path.join(DEMO_BUILD, "demo", "wine.log"), "rb") as f:
        log = f.read()
    try:
        text = log.decode("utf-8")
    except UnicodeDecodeError as e:
        text = ""
        checks.ok(False, "the log is not UTF-8 at byte %d: %r", e.start, log[max(0, e.start - 20):e.start + 20])
    reg = [line.strip() for line in text.splitlines() if line.startswith("reg:")]
    checks.ok(len(reg) > 0, "reg's answers are not in the log")
    checks.equal(sorted(set(reg)), ["reg: The operation completed successfully"], "reg's answers")

with checks.case("the README names what the set-up changes"):
    with open(BOOTSTRAP, encoding="utf-8") as f:
        bootstrap = f.read()
    with open(os.path.join(wine.SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    changes = re.findall(r"dpkg --add-architecture i386", bootstrap)
    changes += sorted(set(re.findall(r"/etc/apt/sources\.list\.d/patch-installer-src\.\w+", bootstrap)))
    checks.equal(len(changes), 3, "changes found in scripts/bootstrap")
    for change in changes:
        name = change.rsplit(".", 1)[-1] if change.startswith("/etc/") else change
        checks.ok(change in readme or ("`.%s`" % name) in readme, "the README does not name %r", change)
    for word in ("git", "sudo", "root", "deb-src", "i386", "GB"):
        checks.ok(re.search(r"\b%s\b" % re.escape(word), readme) is not None, "the README never says %r", word)

# The demo's prefix is a copy of the whole template; the build folder need not keep it.
shutil.rmtree(os.path.join(DEMO_BUILD, "demo", "wineprefix"), ignore_errors=True)
checks.finish()
