"""UAC file virtualization is turned off for the installer's process before
it writes anything: stopped at every call of SetTokenInformation and
CreateFileW, the installer asks for TokenVirtualizationEnabled 0 once, and
before its first open that may write or create a file. Wine has no
virtualization (the call fails there), so the outcome, a write under Program
Files that fails instead of landing in the VirtualStore, shows only on
Windows."""
import os
import sys

import checks
import wine

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "presentation"))
from presentation_support import HERE, IDR_AUDIO_LIBRARY, make_installer, work_folder  # noqa: E402

DRIVER = os.path.join(wine.WIN32, "tests", "uac", "attacking_driver.exe")
TOKEN_VIRTUALIZATION_ENABLED = 24
OPEN_EXISTING = 3
# Any access that writes: GENERIC_WRITE, GENERIC_ALL, FILE_WRITE_DATA, FILE_APPEND_DATA, DELETE, WRITE_DAC...
WRITING_ACCESS = 0x40000000 | 0x10000000 | 0x0002 | 0x0004 | 0x00010000 | 0x00040000


def writes(access, disposition):
    return bool(access & WRITING_ACCESS) or disposition != OPEN_EXISTING


def main():
    folder = work_folder("uac-virtualization-order")
    installer = make_installer(folder, "order.exe", {IDR_AUDIO_LIBRARY: os.path.join(HERE, "recording_audio.dll")})
    with checks.case("SetTokenInformation before the first write"):
        victim = os.path.join(folder, "unused.victim")
        with open(victim, "wb") as f:
            f.write(b"unused\n")
        done = wine.run(DRIVER, ["watch", wine.windows_path(installer), wine.windows_path(installer),
                                 wine.windows_path(victim)])
        lines = done.stdout.decode(errors="replace").splitlines()
        checks.equal(done.returncode, 0, "driver's exit code (output %r)" % lines[-5:])
        calls = [line.split(" ", 4)[1:] for line in lines if line.startswith("call ")]
        token_calls = [i for i, c in enumerate(calls) if c[0] == "SetTokenInformation"]
        checks.equal([calls[i][1:3] for i in token_calls], [[str(TOKEN_VIRTUALIZATION_ENABLED), "0"]],
                     "SetTokenInformation calls (class, value)")
        first_write = next((i for i, c in enumerate(calls)
                            if c[0] == "CreateFileW" and writes(int(c[1], 16), int(c[2]))), None)
        checks.ok(first_write is not None, "no CreateFileW that writes seen: %r", calls)
        if token_calls and first_write is not None:
            checks.ok(token_calls[0] < first_write, "SetTokenInformation at call %d, the first write %r at call %d",
                      token_calls[0], calls[first_write], first_write)
            print("first write:", " ".join(calls[first_write]))
        checks.ok("exited 0" in lines, "installer's end: %r, want 'exited 0'", lines[-1:])
    checks.finish()


main()
