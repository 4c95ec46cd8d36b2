"""The README's sample of make-installer's output is a real run: the command
it shows, run on the demo patch now, prints the same lines but for the times
taken (scripts/readme-sample --check; without --check it rewrites the block)."""
import os
import subprocess

import checks
import wine
import build_support as support

with checks.case("the README's sample against a run"):
    result = subprocess.run([os.path.join(wine.SOURCE, "scripts", "readme-sample"), "--check",
                             "--build-root", support.BUILD_ROOT], capture_output=True, text=True)
    checks.equal(result.returncode, 0, "readme-sample --check exit status")
    if result.returncode != 0:
        print(result.stdout + result.stderr)

checks.finish()
