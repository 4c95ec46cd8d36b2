"""The audio library itself, loaded by path and driven with the installer's
calls, its sound captured bit-exact through an ALSA file sink: the fade-in,
the loop seam, full volume, BASS_Free and unloading, no device, foreign bytes."""
import os
import random

from checks import case, equal, finish, ok
import audio_support as audio

RATE = 48000
# The installer's slide: 3000 ms at 48 kHz.
FADE_FRAMES = 144000
# A piece shorter than the fade puts one seam inside it and the next ones after it.
PIECE_SECONDS = 2
LOOPS_CHECKED = 3
# Silence Wine may put before the first buffer, at most.
MAX_LEAD_IN = RATE
ROUNDS = 20
# How far the system's own threads may move the process's thread count
# between two rounds; a thread left behind per round moves it by ROUNDS.
SYSTEM_THREADS_SWING = 3


def expected(piece, i, channel):
    """The piece's sample under the linear fade, sample frame i after the start."""
    frames = len(piece) // 2
    sample = piece[2 * (i % frames) + channel]
    return sample * min(i, FADE_FRAMES) / FADE_FRAMES


def find_start(capture, piece, frames):
    """Offset of the sound in the capture: the first one where a stretch after
    the fade matches exactly."""
    probe_at = FADE_FRAMES + 100
    width = 200
    for offset in range(0, MAX_LEAD_IN):
        if 2 * (offset + probe_at + width) > len(capture):
            return None
        if all(capture[2 * (offset + probe_at + i) + c] == piece[2 * ((probe_at + i) % frames) + c]
               for i in range(width) for c in (0, 1)):
            return offset
    return None


def check_fade_and_seam(folder, env, capture_path, mp3, piece):
    frames = len(piece) // 2
    total = FADE_FRAMES + LOOPS_CHECKED * frames
    want_bytes = (total + MAX_LEAD_IN) * 4
    code, facts, _ = audio.probe("play", audio.wine.windows_path(audio.LIBRARY), audio.wine.windows_path(mp3),
                                 audio.wine.windows_path(capture_path), want_bytes, extra_env=env)
    equal(code, 0, "probe exit code")
    for step in ("functions", "init", "stream", "play", "captured"):
        equal(facts.get(step), "1", step)
    capture = audio.read_pcm(capture_path) if os.path.exists(capture_path) else []
    start = find_start(capture, piece, frames)
    ok(start is not None, "the piece at full volume found in the capture (%d frames captured)", len(capture) // 2)
    if start is None:
        return
    print(f"sound starts {start} frames into the capture")
    equal(sum(1 for x in capture[: 2 * start] if x), 0, "non-zero samples before the sound")

    # During the fade each sample is the piece's scaled by i / 144000, to the
    # nearest step: a slide by wall clock, or any other curve, is off by far more.
    worst = 0.0
    worst_at = 0
    for i in range(FADE_FRAMES):
        for c in (0, 1):
            d = abs(capture[2 * (start + i) + c] - expected(piece, i, c))
            if d > worst:
                worst, worst_at = d, i
    ok(worst <= 1.0, "fade: largest difference from the linear ramp %.2f at frame %d, want <= 1", worst, worst_at)
    quiet = max(abs(capture[2 * (start + i) + c]) for i in range(16) for c in (0, 1))
    ok(quiet <= 1, "first samples silent: largest %d", quiet)

    # After the fade: the piece, bit for bit, over every seam.
    differing = [i for i in range(FADE_FRAMES, total)
                 if capture[2 * (start + i)] != piece[2 * (i % frames)] or
                 capture[2 * (start + i) + 1] != piece[2 * (i % frames) + 1]]
    equal(len(differing), 0, "frames after the fade that differ from the piece at full volume")
    if differing:
        print(f"first difference at frame {differing[0]}")
    for seam in range(frames, total, frames):
        if seam < FADE_FRAMES:
            continue
        at = 2 * (start + seam)
        around = capture[at - 64:at + 64]
        ok(list(around) == list(piece[-64:]) + list(piece[:64]),
           "seam at frame %d: the piece's last 32 frames then its first 32", seam)


def check_cycles(env, capture_path, mp3):
    code, facts, lines = audio.probe("cycles", audio.wine.windows_path(audio.LIBRARY), audio.wine.windows_path(mp3),
                                     audio.wine.windows_path(capture_path), ROUNDS, extra_env=env)
    equal(code, 0, "probe exit code (the process outlived every unload)")
    rounds = {}
    for line in lines:
        parts = line.split()
        if len(parts) >= 3 and parts[0] == "round":
            fields = rounds.setdefault(int(parts[1]), {})
            for key, value in zip(parts[2::2], parts[3::2]):
                fields[key] = value
    equal(len(rounds), ROUNDS, "rounds completed")
    counts = []
    for n in sorted(rounds):
        r = rounds[n]
        bad = []
        for key, want in (("captured", "1"), ("free", "1"), ("threads-after-free", "0"), ("unloaded", "1"),
                          ("module", "0"), ("image", "0")):
            if r.get(key) != want:
                bad.append(f"{key} {r.get(key)}, want {want}")
        if int(r.get("playing-threads", "0")) < 1:
            bad.append(f"playing-threads {r.get('playing-threads')}, want >= 1")
        counts.append(int(r.get("threads", "-1")))
        ok(not bad, "round %d: %s", n, "; ".join(bad))
    # No round may leave a thread behind: one left per round would add up to
    # ROUNDS. The system's own threads (its thread pool's, the sound driver's)
    # come and go with the machine's pace, a few at most, so the counts after
    # each round may differ by that much but no more.
    ok(counts and min(counts) >= 0 and max(counts) - min(counts) <= SYSTEM_THREADS_SWING,
       "threads after each round: %s, want no more than %d apart", counts, SYSTEM_THREADS_SWING)


def main():
    with audio.work_folder() as folder:
        wav = os.path.join(folder, "piece.wav")
        audio.make_piece(wav, RATE, 2, PIECE_SECONDS)
        # As the installer's music: 128 kbit/s CBR joint stereo behind an ID3v2.4 tag.
        mp3 = os.path.join(folder, "piece.mp3")
        audio.encode(wav, mp3, "-b", "128", "-m", "j", "--id3v2-only", "--tt", "Loop")
        _, facts, piece = audio.decode(mp3, mp3 + ".pcm")
        equal(len(piece), RATE * PIECE_SECONDS * 2, "samples of the decoded piece")

        with audio.sound_sink(folder) as (env, capture_path):
            with case("fade-in and loop seam, captured"):
                check_fade_and_seam(folder, env, capture_path, mp3, piece)

            with case("BASS_Free while playing, then unload, many times"):
                check_cycles(env, capture_path, mp3)

            with case("the MP3 is read in place"):
                # About the installer's music: 132 s at 128 kbit/s, some 2 MB.
                long_wav = os.path.join(folder, "long.wav")
                long_mp3 = os.path.join(folder, "long.mp3")
                audio.make_piece(long_wav, RATE, 2, 132)
                audio.encode(long_wav, long_mp3, "-b", "128")
                code, facts, _ = audio.probe("memory", audio.wine.windows_path(audio.LIBRARY),
                                             audio.wine.windows_path(long_mp3), audio.wine.windows_path(capture_path),
                                             extra_env=env)
                equal(code, 0, "probe exit code")
                for step in ("init", "play", "captured"):
                    equal(facts.get(step), "1", step)
                parts = facts.get("mp3", "0 stream-growth -1").split()
                size, growth = int(parts[0]), int(parts[2])
                ok(0 <= growth < size // 4, "memory taken by the stream %d bytes, want under a quarter of the MP3's %d",
                   growth, size)

            with case("foreign bytes give no stream"):
                rng = random.Random(11)
                files = [("random", bytes(rng.randrange(256) for _ in range(32768))),
                         ("text", b"no sound here\n" * 1000), ("wave", open(wav, "rb").read())]
                paths = []
                for label, content in files:
                    path = os.path.join(folder, label + ".bin")
                    with open(path, "wb") as f:
                        f.write(content)
                    paths.append((label, path))
                code, facts, lines = audio.probe("streams", audio.wine.windows_path(audio.LIBRARY),
                                                 *[audio.wine.windows_path(p) for _, p in paths],
                                                 audio.wine.windows_path(mp3), extra_env=env)
                equal(facts.get("init"), "1", "init")
                results = {}
                for line in lines:
                    parts = line.split()
                    if len(parts) == 6 and parts[0] == "stream":
                        results[parts[1]] = (parts[3], parts[5])
                for label, path in paths:
                    equal(results.get(audio.wine.windows_path(path)), ("0", "0"),
                          f"'{label}': stream from memory, from file")
                equal(results.get(audio.wine.windows_path(mp3)), ("1", "1"), "the MP3: stream from memory, from file")

        with case("no output device"):
            with audio.no_sound_device(folder) as env:
                code, facts, _ = audio.probe("nodevice", audio.wine.windows_path(audio.LIBRARY),
                                             audio.wine.windows_path(mp3), extra_env=env)
                equal(code, 0, "probe exit code")
                for step, want in (("functions", "1"), ("free-before-init", "0"), ("init", "0"), ("stream", "0"),
                                   ("free", "0"), ("unloaded", "1"), ("end", "audio-library-loaded 0")):
                    equal(facts.get(step), want, step)
    finish()


if __name__ == "__main__":
    main()
