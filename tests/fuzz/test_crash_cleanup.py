"""If the installer faults anyway, its temporary audio library does not stay
behind: the release installer is started, a thread of it is made to fault
at address 0 (as a fault in the worker would), and once the process is gone
so is the library file in %TEMP%."""
import os
import subprocess
import sys
import time

import steps
import wine
from checks import case, equal, finish, ok

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "dialog"))
import dialog_session as ds  # noqa: E402

INJECTOR = os.path.join(wine.WIN32, "tests", "fuzz", "fault_injector.exe")

def main():
    root = ds.fixture_root("crash-cleanup")
    installer, _ = ds.make_installer(root, "setup", ds.small_payload())
    # No crash dialog: Wine's debugger reports the fault on the console and
    # ends the process, as Windows does once the user closes its report.
    steps.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
               "REG_DWORD", "/d", "0", "/f"], env=ds.environment())
    with case("fault in a thread of the running installer"):
        before = ds.temp_audio_files()
        done = subprocess.run(["wine", INJECTOR, ds.wine_path(installer)], env=ds.environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=120)
        lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
        equal(done.returncode, 0, "injector's exit code")
        library = lines.get("library", "-")
        ok(library != "-" and library not in before, "no new temporary library while the installer ran: %r", library)
        ok("ended" in lines, "the faulted installer did not end by itself: %r", done.stdout)
        ok(lines.get("ended", "0") != "0", "the faulted installer ended with 0, so no fault happened")
        ds.wait_until(lambda: ds.temp_audio_files() == before, ds.ENDING_MS)
        equal(ds.temp_audio_files(), before, "temporary audio library files after the fault")
    finish()


main()
