"""The newcomer's road: scripts/bootstrap prints one line per step with its
time, keeps each run's log, and run by a plain user who cannot become root
says in one line what to do; the Wine tests' set-up in a folder whose path
holds spaces and quotes writes an environment that bash and Python read
whole, and its cleanup removes the prefix copy; scripts/demo without a
display shows that set-up, installs, and ends with a command that starts
the installed launcher, which works without a display too; Wine's log holds
text, not reg's answer in another code page; and the README names every
change the set-up makes to the system."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile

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

def fake_tools(folder, with_sudo):
    """A PATH of the tools the set-up needs until it asks for root, as a plain
    user (uid 1000) for whom every package is missing; sudo, when there, wants
    a password."""
    os.makedirs(folder)
    for tool in ("bash", "env", "mkdir", "dirname", "date", "wc", "tail", "mv", "grep", "cat"):
        os.symlink(shutil.which(tool), os.path.join(folder, tool))
    scripts = {"id": 'case "$1" in -u) echo 1000 ;; -un) echo newcomer ;; *) exit 1 ;; esac',
               "dpkg-query": "exit 1"}
    if with_sudo:
        scripts["sudo"] = 'echo "sudo: a password is required" >&2; exit 1'
    for name, body in scripts.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(os.path.join(folder, name), 0o755)


NO_ROOT_CASES = [
    # name, whether sudo is there, what the set-up says (after "installing N Debian packages")
    ("no sudo", False, "needs root, and there is no sudo: run scripts/bootstrap as root (or install sudo as root: "
                       "apt-get install sudo; adduser newcomer sudo; then log in again)"),
    ("sudo wants a password, no terminal", True,
     "needs sudo's password, and there is no terminal to ask for it: run scripts/bootstrap in a terminal, or as root"),
]
for name, with_sudo, reason in NO_ROOT_CASES:
    with checks.case("bootstrap as a plain user: " + name):
        work = tempfile.mkdtemp(prefix="bootstrap-user.")
        fake_tools(os.path.join(work, "bin"), with_sudo)
        env = dict(HEADLESS, PATH=os.path.join(work, "bin"), INSTALLER_CACHE=os.path.join(work, "cache"))
        runs = []
        for _ in range(2):
            # A session of its own has no controlling terminal for sudo to ask on.
            runs.append(subprocess.run([BOOTSTRAP], capture_output=True, text=True, env=env,
                                       stdin=subprocess.DEVNULL, start_new_session=True))
        result = runs[-1]
        checks.equal(result.returncode, 1, "exit status")
        m = re.fullmatch(r"bootstrap: Debian packages: installing (\d+) of \1 \.\.\. failed\n", result.stdout)
        checks.ok(m is not None, "standard output %r, want the step's line ending in 'failed'", result.stdout)
        count = m.group(1) if m else "N"
        checks.equal(result.stderr, "bootstrap: installing %s Debian packages %s\n" % (count, reason),
                     "standard error")
        with open(os.path.join(work, "cache", "bootstrap.log"), encoding="utf-8") as f:
            log = f.read()
        checks.equal(len(re.findall(r"^==== bootstrap, .* ====$", log, re.M)), 2, "run headers in the log of two runs")
        shutil.rmtree(work)

with checks.case("bootstrap: one package missing among installed ones"):
    # The real package database with one package hidden from it: the set-up
    # asks for that one alone, and stops where it would need root.
    hidden = "sox"
    work = tempfile.mkdtemp(prefix="bootstrap-missing.")
    fake_tools(os.path.join(work, "bin"), True)
    for tool in ("dpkg", "sed", "cp", "rm", "mktemp", "tee", "id", "sudo", "dpkg-query"):
        path = os.path.join(work, "bin", tool)
        if not os.path.exists(path):
            os.symlink(shutil.which(tool), path)
    with open(os.path.join(work, "bin", "dpkg-query"), "w") as f:
        f.write("#!/bin/bash\nargs=()\nfor a; do [ \"$a\" = %s ] || args+=(\"$a\"); done\n"
                "[ ${#args[@]} -gt 2 ] || exit 1\nexec %s \"${args[@]}\"\n"
                % (hidden, shlex.quote(shutil.which("dpkg-query"))))
    env = dict(HEADLESS, PATH=os.path.join(work, "bin"), INSTALLER_CACHE=os.path.join(work, "cache"))
    result = subprocess.run([BOOTSTRAP], capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    checks.equal(result.returncode, 1, "exit status")
    checks.ok(re.fullmatch(r"bootstrap: Debian packages: installing 1 of \d+ \.\.\. failed\n", result.stdout),
              "standard output %r, want 'installing 1 of N ... failed'", result.stdout)
    checks.ok(result.stderr.startswith("bootstrap: installing 1 Debian package needs sudo's password"),
              "standard error %r", result.stderr)
    shutil.rmtree(work)

with checks.case("the Wine tests' set-up in a folder with spaces and quotes"):
    # What tests/wine/setup writes must read back whole in bash and in Python.
    build = os.path.join(wine.BUILD, "build-tests", "setup in a folder's \"path\" $HOME")
    shutil.rmtree(build, ignore_errors=True)
    # The set-up starts the build's dialog driver to bring up the desktop.
    driver = os.path.join("tests", "dialog", "dialog_driver.exe")
    os.makedirs(os.path.dirname(os.path.join(build, "win32", driver)))
    shutil.copy(os.path.join(wine.WIN32, driver), os.path.join(build, "win32", driver))
    setup = subprocess.run([os.path.join(wine.SOURCE, "tests", "wine", "setup"), build], capture_output=True, text=True,
                           env=HEADLESS, stdin=subprocess.DEVNULL)
    checks.equal(setup.returncode, 0, "setup exit status (%s)" % setup.stderr.strip()[-300:])
    env_file = os.path.join(build, "wine-test.env")
    prefix = os.path.join(build, "wine-test", "prefix")
    if os.path.exists(env_file):
        try:
            values = wine.read_env_file(env_file)
        except ValueError as e:
            values = {}
            checks.ok(False, "%s cannot be read: %s", env_file, e)
        checks.equal(values.get("WINEPREFIX"), prefix, "WINEPREFIX read by Python")
        sourced = subprocess.run(["bash", "-c", 'set -a; . "$0"; printf %s "$WINEPREFIX"', env_file],
                                 capture_output=True, text=True)
        checks.equal(sourced.stdout, prefix, "WINEPREFIX sourced by bash (%s)" % sourced.stderr.strip())
        checks.ok(os.path.isfile(os.path.join(prefix, "system.reg")), "no prefix in %s", prefix)
    # The X server's process goes with the cleanup, whatever the set-up got to.
    cleanup = subprocess.run([os.path.join(wine.SOURCE, "tests", "wine", "cleanup"), build], capture_output=True,
                             text=True)
    checks.equal(cleanup.returncode, 0, "cleanup exit status")
    checks.equal([name for name in (prefix, env_file) if os.path.exists(name)], [], "left after the cleanup")
    shutil.rmtree(build, ignore_errors=True)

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
