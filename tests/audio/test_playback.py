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
# Silence that Wine's path may put into the capture, at most: before the
# first buffer, and wherever its mixer found no buffer of ours in time (on a
# loaded machine, when a thread of Wine's or ours waited for a core).
MAX_SILENCE = 10 * RATE
ROUNDS = 20
# How far the system's own threads may move the process's thread count
# between two rounds; a thread left behind per round moves it by ROUNDS.
SYSTEM_THREADS_SWING = 3
# Frames after a run of silence that must match for the run's end to be
# taken as the sound's going on there.
RESUME_WIDTH = 64


def expected(piece, i, channel):
    """The piece's sample under the linear fade, sample frame i after the start."""
    frames = len(piece) // 2
    sample = piece[2 * (i % frames) + channel]
    return sample * min(i, FADE_FRAMES) / FADE_FRAMES


def library_output(piece, total):
    """The frames the library should render: the fade, then the piece over and
    over; during the fade each sample is the piece's scaled by i / 144000 (to
    the nearest step, so at most 1 off), after it the piece's bit for bit."""
    return [(expected(piece, i, 0), expected(piece, i, 1)) for i in range(total)]


def fits(got, want, i):
    tolerance = 1.0 if i < FADE_FRAMES else 0
    return abs(got[0] - want[0]) <= tolerance and abs(got[1] - want[1]) <= tolerance


def follow(capture, want):
    """Reads the capture as the library's frames, in order, with runs of
    silence (frames of zeros) between them where Wine's path had no buffer.
    Returns (gaps, None) with gaps [(frame of the sound, silent frames)], or
    (gaps so far, what went wrong) at the first capture frame that is neither
    the sound's next frame nor silence."""
    frames = len(capture) // 2
    got = lambda q: (capture[2 * q], capture[2 * q + 1])
    gaps = []
    p = q = 0
    while p < len(want):
        if q >= frames:
            return gaps, "the capture ends at frame %d of the sound (%d of %d)" % (q, p, len(want))
        if got(q) != (0, 0):
            if not fits(got(q), want[p], p):
                return gaps, ("capture frame %d: got %r, want sound frame %d %r or silence"
                              % (q, got(q), p, tuple(round(x, 2) for x in want[p])))
            p, q = p + 1, q + 1
            continue
        # A run of zeros: silence put in by Wine, or quiet frames of the sound
        # itself (at the fade's start), or both; the sound goes on after it
        # at the one frame that matches what follows.
        run = 0
        while q + run < frames and got(q + run) == (0, 0):
            run += 1
        if q + run >= frames:
            return gaps, "the capture ends in silence at frame %d of the sound (%d of %d)" % (q, p, len(want))
        quiet = 0
        while quiet < run and p + quiet < len(want) and fits((0, 0), want[p + quiet], p + quiet):
            quiet += 1
        resumed = None
        for own in range(quiet, -1, -1):
            at = p + own
            width = min(RESUME_WIDTH, len(want) - at, frames - q - run)
            if all(fits(got(q + run + k), want[at + k], at + k) for k in range(width)):
                resumed = own
                break
        if resumed is None:
            return gaps, ("after %d frames of silence at capture frame %d the sound does not go on from frame %d: "
                          "got %r, want %r" % (run, q, p, got(q + run), tuple(round(x, 2) for x in want[p])))
        if run > resumed:
            gaps.append((p + resumed, run - resumed))
        p, q = p + resumed, q + run
    return gaps, None


def check_fade_and_seam(folder, env, capture_path, mp3, piece):
    frames = len(piece) // 2
    total = FADE_FRAMES + LOOPS_CHECKED * frames
    want_bytes = (total + MAX_SILENCE) * 4
    code, facts, _ = audio.probe("play", audio.wine.windows_path(audio.LIBRARY), audio.wine.windows_path(mp3),
                                 audio.wine.windows_path(capture_path), want_bytes, extra_env=env)
    equal(code, 0, "probe exit code")
    for step in ("functions", "init", "stream", "play", "captured"):
        equal(facts.get(step), "1", step)
    capture = audio.read_pcm(capture_path) if os.path.exists(capture_path) else []
    # What the library renders, found in the capture frame by frame: a slide
    # by wall clock, any other curve, a frame lost or repeated at a seam, or
    # anything but silence while the library had no buffer queued, is off by
    # far more than a step. Silence does not move the slide: it is counted in
    # frames rendered.
    gaps, wrong = follow(capture, library_output(piece, total))
    silent = sum(n for _, n in gaps)
    print("%d runs of silence in the capture, %d frames (before sound frame, frames): %s"
          % (len(gaps), silent, gaps[:10]))
    ok(wrong is None, "the capture against the library's output: %s", wrong)
    ok(silent <= MAX_SILENCE, "frames of silence in the capture %d, want at most %d", silent, MAX_SILENCE)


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
