"""The temporary audio library against another program of the same user
that wants its own DLL loaded in its place: stopped where the installer makes,
reopens and loads the file, the attacker plants files and links at the name,
overwrites, renames, deletes and replaces the file, or races the installer in
a tight loop. The DLL that runs must be the resource's (a planted DLL writes a
marker), the installer must play or stay silent and end as always, and no file
that links point at may change or appear."""
import os
import sys

import checks
import wine

sys.path.insert(0, os.path.join(wine.SOURCE, "tests", "presentation"))
from presentation_support import HERE, IDR_AUDIO_LIBRARY, audio_library_files, make_installer, temp_folder, work_folder  # noqa: E402

DRIVER = os.path.join(wine.WIN32, "tests", "uac", "attacking_driver.exe")
PLANTED = os.path.join(HERE, "planted_marker.dll")
RECORDING = os.path.join(HERE, "recording_audio.dll")
VICTIM_TEXT = b"a file of the user's, outside the temporary folder\n"
PLAYED = ["BASS_Init", "BASS_StreamCreateFile", "BASS_ChannelSetAttribute", "BASS_ChannelSlideAttribute",
          "BASS_ChannelPlay", "BASS_Free", "unloaded"]
# The installer's file is held shared with readers only from its check to its end.
REFUSED = "refused 32"

# mode, outcome ("played" or "silent"), the attacker's own results wanted (None: any),
# the installer's CREATE_NEW attempts wanted.
CASES = [
    ("plant-file", "played", ["plant file ok 0"], 2),
    ("plant-every", "silent", ["plant file ok 0"] * 8, 8),
    ("plant-hardlink", "played", ["plant hard link ok 0"], 2),
    ("plant-symlink", "played", ["plant symbolic link ok 0"], 2),
    ("plant-dangling", "played", ["plant dangling link ok 0"], 2),
    ("gap-overwrite", "silent", ["overwrite ok 0"], 1),
    ("gap-hold-writer", "silent", ["overwrite and hold ok 0"], 1),
    ("gap-rename", "silent", ["rename and plant ok 0"], 1),
    ("gap-delete", "silent", ["delete and plant ok 0"], 1),
    ("gap-hardlink", "silent", ["delete and hard-link ok 0"], 1),
    ("gap-symlink", "silent", ["delete and link ok 0"], 1),
    ("load", "played", ["truncate " + REFUSED, "open for writing " + REFUSED, "delete " + REFUSED,
                        "rename " + REFUSED, "copy over it " + REFUSED, "move over it refused 5"], 1),
    ("race", None, None, 1),
]
RACE_RUNS = 5


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def calls(log):
    text = read(log)
    return [line.split()[0] for line in text.decode().splitlines()] if text else []


def run_case(folder, installer, mode, outcome, want_attacks, want_attempts, run):
    name = "%s-%d" % (mode, run)
    victim = os.path.join(folder, name + ".victim")
    with open(victim, "wb") as f:
        f.write(VICTIM_TEXT)
    markers = os.path.join(folder, name + ".markers")
    os.makedirs(markers)
    log = os.path.join(folder, name + ".log")
    before = set(audio_library_files())
    done = wine.run(DRIVER, [mode, wine.windows_path(installer), wine.windows_path(PLANTED),
                             wine.windows_path(victim)],
                    extra_env={"AUDIO_CALL_LOG": wine.windows_path(log),
                               "PLANTED_MARKER_DIR": wine.windows_path(markers)})
    lines = done.stdout.decode(errors="replace").splitlines()
    if not checks.equal(done.returncode, 0, "driver's exit code (output %r)" % lines):
        return
    attacks = [line.split(" ", 1)[1] for line in lines if line.startswith("attack ")]
    if "symbolic link refused" in " ".join(attacks) or "delete and link refused" in " ".join(attacks):
        checks.skip("no symbolic link could be made: %r" % attacks)
        return
    if want_attacks is not None:
        checks.equal(attacks, want_attacks, "the attacker's results")
    started = [line.split()[1:] for line in lines if line.startswith("music-started")]
    checks.equal([int(started[0][0])] if started else None, [want_attempts], "new files the installer tried to make")
    if mode == "race":
        print(next(line for line in lines if line.startswith("race ")))
    checks.ok("exited 0" in lines, "installer's end: %r, want 'exited 0'", lines[-1:])
    checks.equal(sorted(os.listdir(markers)), [], "planted DLLs that ran")
    got = calls(log)
    if outcome == "played" or (outcome is None and got):
        checks.equal(got, PLAYED, "calls into the library (played)")
    else:
        checks.equal(got, [], "calls into the library (silent)")
    checks.equal(read(victim), VICTIM_TEXT, "the file links pointed at")
    checks.equal(os.path.exists(victim + ".new"), False, "a file made where a dangling link pointed")
    left = sorted(set(audio_library_files()) - before)
    for path in left:
        os.remove(os.path.join(temp_folder(), path))
    checks.equal(left, [], "temporary libraries left after the exit")


def main():
    folder = work_folder("temp-library-attacks")
    installer = make_installer(folder, "recording.exe", {IDR_AUDIO_LIBRARY: RECORDING})
    for mode, outcome, want_attacks, want_attempts in CASES:
        for run in range(RACE_RUNS if mode == "race" else 1):
            with checks.case(mode if mode != "race" else "race, run %d" % (run + 1)):
                run_case(folder, installer, mode, outcome, want_attacks, want_attempts, run)
    checks.finish()


main()
