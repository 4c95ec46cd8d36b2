"""The audio library's decoder (the same code the DLL runs, compiled into the
probe) against mpg123, on MP3s made by lame: trimmed to the very sample,
looping without a seam, skipping damage, refusing what is no MP3."""
import os
import random

from checks import case, equal, finish, ok
import audio_support as audio

# Wine's codec is the same mpg123 decoder built for i386 with x87 arithmetic;
# Debian's mpg123 here computes in SSE/AVX. Their samples differ by rounding,
# never by more than this many steps of the 16-bit scale, about half a step
# on average; a shift of one sample or a gain error shows as hundreds.
MAX_ROUNDING = 3.0
MAX_RMS = 0.75

# name, sample rate, channels, lame options
CASES = [
    ("48 kHz CBR 128", 48000, 2, ["-b", "128"]),
    ("48 kHz VBR V2", 48000, 2, ["-V", "2"]),
    ("44.1 kHz CBR 128", 44100, 2, ["-b", "128"]),
    ("44.1 kHz VBR V2", 44100, 2, ["-V", "2"]),
    ("24 kHz mono VBR (MPEG-2)", 24000, 1, ["-V", "4"]),
    ("22.05 kHz CBR 64 (MPEG-2)", 22050, 2, ["-b", "64"]),
]
SECONDS = 3


def check_against_mpg123(mp3, out):
    code, facts, got = audio.decode(mp3, out)
    equal(code, 0, "probe exit code")
    equal(facts.get("open"), "1", "decoder opens")
    want = audio.reference(mp3)
    equal(len(got), len(want), "samples (mpg123 gapless length)")
    worst, rms = audio.difference(got, want)
    ok(worst <= MAX_ROUNDING, "largest difference %.2f, want <= %.1f", worst, MAX_ROUNDING)
    ok(rms <= MAX_RMS, "rms difference %.3f, want <= %.2f", rms, MAX_RMS)
    return got, facts


def main():
    with audio.work_folder() as folder:
        pieces = {}
        for index, (name, rate, channels, options) in enumerate(CASES):
            with case(name):
                wav = os.path.join(folder, f"{rate}-{channels}.wav")
                if wav not in pieces:
                    audio.make_piece(wav, rate, channels, SECONDS)
                    pieces[wav] = True
                mp3 = os.path.join(folder, f"case{index}.mp3")
                audio.encode(wav, mp3, *options)
                got, facts = check_against_mpg123(mp3, mp3 + ".pcm")
                equal(facts.get("rate", "").split()[:3], [str(rate), "channels", str(channels)],
                      "rate and channels the decoder found")
                equal(len(got), rate * SECONDS * channels, "samples (the piece's own length)")

        wav = os.path.join(folder, "48000-2.wav")
        plain = os.path.join(folder, "plain.mp3")
        audio.encode(wav, plain, "-b", "128")
        _, _, clean = audio.decode(plain, plain + ".pcm")

        with case("no LAME tag: only the decoder's delay is cut"):
            # Without the tag mpg123 gives the frames' raw output, which starts
            # with the 529 frames of filter-bank delay; ours starts after them and
            # runs 529 frames past the last frame's output, flushed out of the codec.
            untagged = os.path.join(folder, "untagged.mp3")
            audio.encode(wav, untagged, "-t", "-b", "128")
            _, facts, got = audio.decode(untagged, untagged + ".pcm")
            equal(facts.get("open"), "1", "decoder opens")
            want = audio.reference(untagged)
            equal(len(got), len(want), "samples (every frame's worth)")
            delay = 529 * 2
            worst, rms = audio.difference(got[: len(got) - delay], want[delay:])
            ok(worst <= MAX_ROUNDING and rms <= MAX_RMS, "vs mpg123 529 frames on: largest %.2f, rms %.3f", worst, rms)

        with case("ID3v2 tag skipped"):
            tagged = os.path.join(folder, "tagged.mp3")
            audio.encode(wav, tagged, "-b", "128", "--id3v2-only", "--tt", "Loop", "--ta", "Tester",
                         "--pad-id3v2-size", "3000")
            with open(tagged, "rb") as f:
                equal(f.read(3), b"ID3", "file starts with a tag")
            _, facts, got = audio.decode(tagged, tagged + ".pcm")
            equal(facts.get("open"), "1", "decoder opens")
            ok(got == clean, "decode equals the untagged file's (%d vs %d samples)", len(got), len(clean))

        with case("loop seam"):
            piece = len(clean) // 2
            frames = piece * 5 // 2
            _, facts, got = audio.decode(plain, plain + ".loop", frames)
            equal(facts.get("decoded"), str(frames), "frames delivered")
            want = clean + clean + clean[: len(clean) // 2]
            equal(len(got), len(want), "samples")
            mismatches = [i for i in range(min(len(got), len(want))) if got[i] != want[i]]
            equal(len(mismatches), 0, "samples that differ from piece + piece + half piece")
            if mismatches:
                print(f"first difference at sample frame {mismatches[0] // 2}")

        with case("damaged frames skipped"):
            with open(plain, "rb") as f:
                data = bytearray(f.read())
            damaged = os.path.join(folder, "damaged.mp3")
            # 384-byte frames at 128 kbit/s, 48 kHz: wreck two frames' headers and
            # bodies around the middle, and a stretch of bytes later on.
            middle = len(data) // 2
            rng = random.Random(4)
            for i in range(middle, middle + 600):
                data[i] = rng.randrange(256)
            for i in range(middle + 8000, middle + 8040):
                data[i] = 0
            with open(damaged, "wb") as f:
                f.write(data)
            code, facts, got = audio.decode(damaged, damaged + ".pcm")
            equal(code, 0, "probe exit code")
            equal(facts.get("open"), "1", "decoder opens")
            # Up to three frames lost at each of the two places.
            ok(len(clean) - 6 * 1152 * 2 <= len(got) <= len(clean),
               "samples %d, want between %d and %d", len(got), len(clean) - 6 * 1152 * 2, len(clean))
            head = len(clean) // 4
            ok(got[:head] == clean[:head], "first quarter equals the clean decode")
            # The piece's end is found from the frames that remain, so the sound
            # after the damage lines up with the clean decode's end again
            # (within rounding: the codec's filter bank runs at another phase).
            tail = 48000 // 4 * 2
            worst, _ = audio.difference(got[len(got) - tail:], [x / 32768.0 for x in clean[len(clean) - tail:]])
            ok(worst <= MAX_ROUNDING, "last quarter second vs the clean decode's: largest difference %.1f", worst)

        with case("no MP3 at all"):
            rng = random.Random(7)
            files = {
                "empty": b"",
                "zeros": bytes(65536),
                "random": bytes(rng.randrange(256) for _ in range(65536)),
                "text": b"This is no sound at all.\n" * 2000,
                "lone header": bytes([0xFF, 0xFB, 0x94, 0x64]) + bytes(400),
                "wave": open(wav, "rb").read(),
                "tag only": b"ID3\x04\x00\x00\x00\x00\x01\x00" + bytes(128),
            }
            paths = []
            for label, content in files.items():
                path = os.path.join(folder, label.replace(" ", "-") + ".bin")
                with open(path, "wb") as f:
                    f.write(content)
                paths.append((label, path))
            code, facts, lines = audio.probe("opens", *[audio.wine.windows_path(p) for _, p in paths],
                                             audio.wine.windows_path(plain))
            results = {}
            for line in lines:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "open":
                    results[parts[1]] = parts[2]
            for label, path in paths:
                equal(results.get(audio.wine.windows_path(path)), "0", f"decoder takes '{label}'")
            equal(results.get(audio.wine.windows_path(plain)), "1", "decoder takes a real MP3")
    finish()


if __name__ == "__main__":
    main()
