"""id3v24.py FRAMES.mp3 OUTPUT.mp3 [FRAME_ID TEXT]...: puts an ID3v2.4 tag
with the given UTF-8 text frames in front of the MPEG frames. lame writes
only version 2.3 tags, hence this."""
import sys

PADDING = 256  # room to edit the tag in place without moving the audio


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def text_frame(frame_id, text):
    body = b"\x03" + text.encode("utf-8")  # encoding 3: UTF-8
    return frame_id.encode("ascii") + syncsafe(len(body)) + b"\x00\x00" + body


def main(argv):
    source, output, pairs = argv[1], argv[2], argv[3:]
    frames = b"".join(text_frame(pairs[i], pairs[i + 1]) for i in range(0, len(pairs), 2))
    body = frames + bytes(PADDING)
    header = b"ID3\x04\x00\x00" + syncsafe(len(body))
    with open(source, "rb") as f:
        audio = f.read()
    with open(output, "wb") as f:
        f.write(header + body + audio)


main(sys.argv)
