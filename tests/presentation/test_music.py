"""The background music on the real installer: the temporary audio library
in %TEMP% while the dialog is open and gone after it, one file per running
installer, the calls made into the library, the fade-in as played, and no
DLL planted beside the temporary library ever running."""
import array
import math
import os
import shutil
import subprocess
import tempfile

import checks
import steps
import wine
from presentation_support import (AUDIO_LIBRARY, HERE, IDR_AUDIO_LIBRARY, MUSIC, Driver, audio_library_files,
                                  TempFolderWatch, make_installer, temp_folder, wait_for,
                                  work_folder)

RATE = 48000
FADE_SECONDS = 3.0
CAPTURE_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "capture-asound.conf")
SOUND_DRIVERS_KEY = r"HKCU\Software\Wine\Drivers"


def set_sound_driver(name):
    """Wine's audio driver for the processes started from now on; None: Wine's own choice."""
    if name is None:
        wine.run("reg", ["delete", SOUND_DRIVERS_KEY, "/v", "Audio", "/f"])
    else:
        steps.checked(wine.run("reg", ["add", SOUND_DRIVERS_KEY, "/v", "Audio", "/d", name, "/f"]),
                      "wine reg add Audio=" + name)


def run_lifecycle(installer, how, extra_env=None, files_open=1):
    """Starts the installer, checks its temporary library while open, ends it by 'how'."""
    before = set(audio_library_files())
    new_files = lambda: sorted(set(audio_library_files()) - before)
    watch = TempFolderWatch()
    driver = Driver(extra_env)
    started = driver.start(installer)
    checks.ok(started is not None, "dialog did not appear")
    if started:
        number = started[0]
        # The music starts once the dialog is up, in one go: when its file
        # has been made (and, without files_open, deleted again), what is
        # there now stays until the exit.
        made = wait_for(lambda: len(watch.poll()[0]) >= 1 and len(watch.deleted) >= 1 - files_open)
        checks.ok(made, "temporary libraries made %r, deleted %r while open", watch.created, watch.deleted)
        open_files = new_files()
        checks.equal(len(open_files), files_open, "temporary libraries while open (%r)" % (open_files,))
        if open_files and files_open:
            path = os.path.join(temp_folder(), open_files[0])
            with open(AUDIO_LIBRARY, "rb") as g:
                library = g.read()
            # The file is made empty, then written: seen at once, it may
            # not hold all of it yet.
            wait_for(lambda: os.path.exists(path) and os.path.getsize(path) >= len(library))
            with open(path, "rb") as f:
                checks.ok(f.read() == library, "temporary file %s differs from the audio library", open_files[0])
        checks.equal(driver.end(number, how), 0, "exit code after " + how)
        checks.equal(new_files(), [], "temporary libraries after " + how)
    driver.quit()
    watch.close()


def test_exit_paths(installer, folder):
    # No audio driver, so no output device: the library's BASS_Init fails and
    # the dialog carries on.
    for how in ("exit", "close"):
        with checks.case("no sound device, " + how):
            run_lifecycle(installer, how)
    # A file the system cannot load as a library is deleted at once.
    with checks.case("library image that does not load"):
        garbage = os.path.join(folder, "garbage.dll")
        with open(garbage, "wb") as f:
            f.write(b"MZ no library " * 100)
        run_lifecycle(make_installer(folder, "garbage-library.exe", {IDR_AUDIO_LIBRARY: garbage}), "exit",
                      files_open=0)


def test_two_at_once(installer):
    with checks.case("two installers at once"):
        before = set(audio_library_files())
        new_files = lambda: sorted(set(audio_library_files()) - before)
        driver = Driver()
        first = driver.start(installer)
        second = driver.start(installer)
        checks.ok(first is not None and second is not None, "dialogs: %r %r", first, second)
        files = wait_for(lambda: len(new_files()) >= 2 and new_files()) or new_files()
        checks.equal(len(files), 2, "temporary libraries with two dialogs open (%r)" % (files,))
        for started in (first, second):
            if started:
                checks.equal(driver.end(started[0], "exit"), 0, "exit code")
        checks.equal(new_files(), [], "temporary libraries after both exits")
        driver.quit()


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n") for line in f]


def test_calls(folder):
    """The calls into the library, recorded by a library that plays nothing."""
    music_size = os.path.getsize(MUSIC)
    start_calls = ["BASS_Init -1 48000 0 {window} 00000000",
                   "BASS_StreamCreateFile 1 0 %d 4 in-image 1 head 49443304" % music_size,
                   "BASS_ChannelSetAttribute 0x12345 2 0",
                   "BASS_ChannelSlideAttribute 0x12345 2 1000 3000",
                   "BASS_ChannelPlay 0x12345 1"]
    stop_calls = ["BASS_Free", "unloaded file-present 1"]
    cases = [
        # name, library, environment, calls
        ("complete library", "recording_audio.dll", {}, start_calls + stop_calls),
        ("BASS_Init fails", "recording_audio.dll", {"AUDIO_INIT_RESULT": "0"}, start_calls[:1] + stop_calls),
        ("BASS_ChannelPlay missing", "recording_audio_without_play.dll", {}, stop_calls),
    ]
    for name, library, extra_env, want in cases:
        with checks.case("calls, " + name):
            before = set(audio_library_files())
            installer = make_installer(folder, "calls-" + library.replace(".dll", ".exe"),
                                       {IDR_AUDIO_LIBRARY: os.path.join(HERE, library)})
            log = os.path.join(folder, "calls-%s.log" % name.replace(" ", "-"))
            env = dict(extra_env, AUDIO_CALL_LOG=wine.windows_path(log))
            watch = TempFolderWatch()
            driver = Driver(env)
            started = driver.start(installer)
            checks.ok(started is not None, "dialog did not appear")
            if started:
                # The music starts in one go once its file is made, before
                # the dialog takes the exit below.
                checks.ok(wait_for(lambda: watch.poll()[0]), "no temporary library made")
                checks.ok(wait_for(lambda: len(read_log(log)) >= len(want) - len(stop_calls)),
                          "calls while open: %r", read_log(log))
                checks.equal(read_log(log), [c.format(window=started[1]) for c in want[:len(want) - 2]],
                             "calls while open")
                checks.equal(driver.end(started[0], "exit"), 0, "exit code")
                checks.equal(read_log(log), [c.format(window=started[1]) for c in want], "calls at the end")
                checks.equal(sorted(set(audio_library_files()) - before), [], "temporary libraries after exit")
            driver.quit()
            watch.close()


def samples(path):
    data = array.array("h")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    return data


def rms(data, first_frame, frames):
    part = data[2 * first_frame:2 * (first_frame + frames)]
    return math.sqrt(sum(v * v for v in part) / len(part)) if part else 0.0


def test_fade(folder):
    """Played sound, captured bit-exact: silent at first, rising linearly to
    the piece's own level over three seconds, then staying there."""
    with checks.case("fade-in as played"):
        before = set(audio_library_files())
        installer = make_installer(folder, "fade.exe")
        capture = os.path.join(folder, "capture.raw")
        # ALSA splits ALSA_CONFIG_PATH at colons and spaces: the file it names
        # is a copy in a folder whose path has neither, whatever the clone's.
        config_folder = tempfile.mkdtemp(prefix="asound.", dir="/tmp")
        config = os.path.join(config_folder, "capture-asound.conf")
        shutil.copyfile(CAPTURE_CONFIG, config)
        set_sound_driver("alsa")
        try:
            driver = Driver({"ALSA_CONFIG_PATH": config, "AUDIO_CAPTURE_FILE": capture})
            started = driver.start(installer)
            checks.ok(started is not None, "dialog did not appear")
            want_bytes = int(6 * RATE) * 4
            if started:
                wait_for(lambda: os.path.exists(capture) and os.path.getsize(capture) >= want_bytes)
                checks.equal(driver.end(started[0], "exit"), 0, "exit code")
            driver.quit()
        finally:
            set_sound_driver("")
            shutil.rmtree(config_folder)
        played = samples(capture) if os.path.exists(capture) else array.array("h")
        checks.ok(len(played) >= want_bytes // 2, "captured %d frames, want at least %d", len(played) // 2,
                  want_bytes // 4)
        reference_path = os.path.join(folder, "reference.raw")
        with open(reference_path, "wb") as f:
            subprocess.run(["mpg123", "-q", "-s", MUSIC], stdout=f, check=True)
        reference = samples(reference_path)
        peak = max((abs(v) for v in played[:2 * 48]), default=-1)
        checks.ok(peak < 64, "peak of the first millisecond %d, want below 64", peak)
        window = RATE // 10
        for tenth in range(0, 60, 5):
            start = tenth * RATE // 10
            want_gain = min(1.0, (start + window / 2) / (FADE_SECONDS * RATE))
            level = rms(reference, start, window)
            gain = rms(played, start, window) / level if level else -1
            checks.ok(abs(gain - want_gain) < 0.03, "gain at %.1f s: %.3f, want %.3f", start / RATE, gain, want_gain)
        checks.equal(sorted(set(audio_library_files()) - before), [], "temporary libraries after exit")


def test_planted_dependencies(folder):
    """DLLs named like the audio library's imports, planted in %TEMP% beside
    it, with Wine told to prefer such files to its own: none may run."""
    with checks.case("planted DLLs in %TEMP%"):
        dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", AUDIO_LIBRARY], stdout=subprocess.PIPE, text=True)
        imports = sorted({line.split(":", 1)[1].strip().lower() for line in dump.stdout.splitlines()
                          if "DLL Name:" in line})
        planted = [name for name in imports if name not in ("kernel32.dll", "ntdll.dll", "msvcrt.dll")]
        checks.ok(planted, "the audio library imports nothing to plant: %r", imports)
        markers = os.path.join(folder, "markers")
        os.makedirs(markers, exist_ok=True)
        for name in planted:
            shutil.copyfile(os.path.join(HERE, "planted_marker.dll"), os.path.join(temp_folder(), name))
        overrides = wine.environment()["WINEDLLOVERRIDES"].strip('"')
        overrides += ";" + ",".join(name[:-4] for name in planted) + "=n,b"
        try:
            run_lifecycle(make_installer(folder, "planted.exe"), "exit",
                          {"WINEDLLOVERRIDES": overrides, "PLANTED_MARKER_DIR": wine.windows_path(markers)})
        finally:
            for name in planted:
                os.remove(os.path.join(temp_folder(), name))
        checks.equal(sorted(os.listdir(markers)), [], "planted DLLs that ran")


def main():
    folder = work_folder("presentation-music")
    installer = make_installer(folder)
    set_sound_driver("")
    try:
        test_exit_paths(installer, folder)
        test_two_at_once(installer)
        test_calls(folder)
        test_fade(folder)
        test_planted_dependencies(folder)
    finally:
        set_sound_driver(None)
    checks.finish()


main()
