"""The README's sample of make-installer's output is a real run: the command
it shows, run on the demo patch now, prints the same lines but for what
other tool versions or the moment change (the times; the bytes 7-Zip packs,
the demo patch's size, the installer's size and digests, which also follow
every change of the code). scripts/readme-sample --check compares; without
--check it rewrites the block and names the tools' versions below it."""
import os
import re
import shutil
import subprocess

import checks
import wine
import build_support as support

SAMPLE = os.path.join(wine.SOURCE, "scripts", "readme-sample")
WORK = support.fresh_folder(os.path.join(wine.BUILD, "build-tests", "readme-sample"))
HINT = "run scripts/readme-sample"


def readme_sample(*options):
    return subprocess.run([SAMPLE, "--build-root", support.BUILD_ROOT, *options], capture_output=True, text=True)


with open(os.path.join(wine.SOURCE, "README.md"), encoding="utf-8") as f:
    README = f.read()


def change_digits(text):
    """Every digit of the value changed, as another tool version might."""
    return "".join(str((int(c) + 1) % 10) if c.isdigit() else c for c in text)


def changed(pattern, change):
    """The README with the first match of pattern in the sample changed."""
    at = README.find("<!-- The block below is what scripts/readme-sample printed")
    m = re.compile(pattern, re.M).search(README, at)
    if m is None:
        return None
    return README[:m.start(1)] + change(m.group(1)) + README[m.end(1):]


def without_sample(text):
    return re.sub(r"(<!-- The block below is what scripts/readme-sample printed[^\n]*\n```\n).*?```\n"
                  r"(Sizes and digests from [^\n]*\n)?", r"\1```\n", text, count=1, flags=re.S)


CHECK_CASES = [
    # name, README text (None: the pattern is not in the README), exit status wanted
    ("the README itself", README, 0),
    ("another packed size", changed(r"(\d+) bytes packed", change_digits), 0),
    ("another size of the demo patch", changed(r", (\d+) bytes, with 7-Zip$", change_digits), 0),
    ("another installer size", changed(r"^size: (\d+) bytes$", change_digits), 0),
    ("other digests", changed(r"^(MD5: [0-9a-f]+\nSHA-256: [0-9a-f]+)$",
                              lambda s: re.sub("[0-9a-f](?=[0-9a-f]*$)", "0", s, flags=re.M)), 0),
    ("another time", changed(r"installer program built \((\d+\.\d s)\)", lambda s: "12 min 3 s"), 0),
    ("another file count", changed(r"packing (\d+) files", change_digits), 1),
    ("another step line", changed(r"^make-installer: (every item unpacks)", lambda s: "every item checked"), 1),
    ("another name", changed(r"^/home/author/patch-installer/(PernoctaliumCHS-setup\.exe)$",
                             lambda s: "setup.exe"), 1),
]

for k, (name, text, want) in enumerate(CHECK_CASES):
    with checks.case("check: " + name):
        if not checks.ok(text is not None, "the README's sample lacks the line this case changes"):
            continue
        readme = os.path.join(WORK, "README-%d.md" % k)
        with open(readme, "w", encoding="utf-8") as f:
            f.write(text)
        result = readme_sample("--check", "--readme", readme)
        checks.equal(result.returncode, want, "readme-sample --check exit status")
        if want == 0 and result.returncode != 0:
            print(result.stdout + result.stderr)
        if want == 1:
            first = result.stdout.splitlines()[:1]
            checks.ok(first and HINT in first[0], "first line %r does not say %r", first, HINT)
            checks.ok("\n-" in result.stdout and "\n+" in result.stdout, "no difference shown: %r",
                      result.stdout[-400:])

with checks.case("rewriting the sample"):
    readme = os.path.join(WORK, "README-rewritten.md")
    stale = changed(r"packing (\d+) files", change_digits) or README
    with open(readme, "w", encoding="utf-8") as f:
        f.write(stale)
    result = readme_sample("--readme", readme)
    checks.equal(result.returncode, 0, "readme-sample exit status (%s)" % (result.stdout + result.stderr).strip())
    with open(readme, encoding="utf-8") as f:
        written = f.read()
    versions = re.findall(r"^Sizes and digests from this build's code with 7-Zip `[^`]+`, .*\(Debian's versions\)\.$",
                          written, re.M)
    checks.equal(len(versions), 1, "lines naming the tools' versions")
    checks.equal(without_sample(written), without_sample(README), "the README outside the sample")
    checks.equal(readme_sample("--check", "--readme", readme).returncode, 0, "--check exit status after the rewrite")
    # Once more: the versions line is replaced, not added again, and nothing else moves.
    shutil.copy(readme, readme + ".first")
    readme_sample("--readme", readme)
    with open(readme, encoding="utf-8") as f:
        again = f.read()
    strip_times = lambda text: re.sub(r" \((\d+\.\d s|\d+ min \d+ s)\)$", "", text, flags=re.M)
    checks.equal(strip_times(again), strip_times(written), "the README after a second rewrite, times aside")

checks.finish()
