"""Fixtures and sound set-up for the audio library's tests: pieces made by sox,
encoded by lame, decoded for reference by mpg123; playback captured through an
ALSA file sink."""
import array
import contextlib
import math
import os
import signal
import subprocess
import tempfile

import steps
import wine

PROBE = os.path.join(wine.WIN32, "tests", "audio", "audio_probe.exe")
LIBRARY = os.path.join(wine.WIN32, "audio", "installer_audio.dll")
DRIVERS_KEY = r"HKCU\Software\Wine\Drivers"

# The probe's last line when it returns with the library unloaded.
PROBE_END = "end audio-library-loaded 0"

# Every sound the library plays lands in the file named by this variable.
CAPTURE_CONFIG = """
pcm.!default {
  type plug
  slave {
    pcm "capture_sink"
    format S16_LE
    rate 48000
    channels 2
  }
}
pcm.capture_sink {
  type file
  slave.pcm "capture_null"
  file {
    @func getenv
    vars [ INSTALLER_AUDIO_CAPTURE ]
    default "/dev/null"
  }
  format "raw"
  truncate true
}
pcm.capture_null {
  type null
}
"""


def make_piece(path, rate, channels, seconds):
    """A tone over pink noise: broadband, so that a shift of one sample shows."""
    subprocess.run(["sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path,
                    "synth", str(seconds), "sine", "440", "pinknoise", "vol", "0.5"], check=True)


def encode(wav, mp3, *lame_args):
    subprocess.run(["lame", "--quiet", *lame_args, wav, mp3], check=True)


def reference(mp3):
    """mpg123's decode (gapless, so trimmed as the LAME tag says) as floats."""
    out = subprocess.run(["mpg123", "-q", "-e", "f32", "-s", mp3], check=True, stdout=subprocess.PIPE).stdout
    return array.array("f", out)


def read_pcm(path):
    with open(path, "rb") as f:
        return array.array("h", f.read())


def probe(*args, extra_env=None, timeout=240):
    """Runs the probe; returns (exit code, {first word: rest of line} per line,
    raw lines). A probe that hangs is killed and gives exit code None."""
    try:
        result = wine.run(PROBE, [str(a) for a in args], timeout=timeout, extra_env=extra_env)
        code, out = result.returncode, result.stdout
    except subprocess.TimeoutExpired as e:
        print(f"probe {args[0]} did not end within {timeout} s")
        code, out = None, e.stdout or b""
    lines = out.decode("utf-8", "replace").splitlines()
    if code == -signal.SIGSEGV and lines and lines[-1] == PROBE_END:
        # Wine 8 kills the device thread that winmm's first wave call starts
        # (mmdevapi's) when the process exits, and now and then that thread
        # faults inside Wine's own signal handler: the Unix process dies by
        # SIGSEGV after the exit status is set (a Windows parent reads 0).
        # Past the probe's last line none of the library's code is mapped;
        # a fault of the library's, in any thread, is a Windows exception,
        # which the probe reports as "crash" with exit code 3.
        print(f"probe {args[0]}: SIGSEGV in Wine's process exit after its last line, taken as exit 0")
        code = 0
    facts = {}
    for line in lines:
        word, _, rest = line.partition(" ")
        facts[word] = rest
    return code, facts, lines


def decode(mp3, out, frames=None):
    args = ["decode", wine.windows_path(mp3), wine.windows_path(out)] + ([frames] if frames is not None else [])
    code, facts, lines = probe(*args)
    return code, facts, (read_pcm(out) if os.path.exists(out) else array.array("h"))


def difference(got, want_float):
    """Largest and root-mean-square difference, in steps of the 16-bit scale."""
    n = min(len(got), len(want_float))
    if n == 0:
        return float("inf"), float("inf")
    worst = 0.0
    total = 0.0
    for i in range(n):
        d = abs(got[i] - want_float[i] * 32768.0)
        total += d * d
        if d > worst:
            worst = d
    return worst, math.sqrt(total / n)


def wine_reg(*args):
    return subprocess.run(["wine", "reg", *args], env=wine.environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


@contextlib.contextmanager
def alsa_driver():
    """Wine's ALSA driver for the prefix, the previous setting restored after."""
    before = wine_reg("query", DRIVERS_KEY, "/v", "Audio")
    previous = None
    if before.returncode == 0:
        for line in before.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) >= 2 and parts[0] == "Audio":
                previous = parts[2] if len(parts) == 3 else ""
    steps.checked(wine_reg("add", DRIVERS_KEY, "/v", "Audio", "/d", "alsa", "/f"), "wine reg add Audio=alsa")
    try:
        yield
    finally:
        if previous is None:
            steps.checked(wine_reg("delete", DRIVERS_KEY, "/v", "Audio", "/f"), "wine reg delete Audio")
        else:
            steps.checked(wine_reg("add", DRIVERS_KEY, "/v", "Audio", "/d", previous, "/f"), "wine reg add Audio")


@contextlib.contextmanager
def sound_sink(folder):
    """Environment for probe runs whose sound is captured into folder/capture.raw."""
    config = os.path.join(folder, "capture.conf")
    with open(config, "w") as f:
        f.write(CAPTURE_CONFIG)
    capture = os.path.join(folder, "capture.raw")
    with alsa_driver():
        yield {"ALSA_CONFIG_PATH": config, "INSTALLER_AUDIO_CAPTURE": capture}, capture


@contextlib.contextmanager
def no_sound_device(folder):
    """Environment for probe runs that find no output device: ALSA with no PCM at all."""
    config = os.path.join(folder, "empty.conf")
    with open(config, "w") as f:
        f.write("# no devices\n")
    with alsa_driver():
        yield {"ALSA_CONFIG_PATH": config}


def work_folder():
    return tempfile.TemporaryDirectory(prefix="audio-test-")
