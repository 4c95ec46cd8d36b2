// MP3 file structure, read in place from the caller's bytes.
#include "mp3_frames.h"

namespace {

// Bitrates in kbit/s by bitrate index: MPEG-1 Layer III, then MPEG-2/2.5 Layer III.
const WORD kBitrates[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
// Sample rates in Hz of MPEG-1 by rate index; MPEG-2 halves them, MPEG-2.5 quarters them.
const DWORD kSampleRates[3] = {44100, 48000, 32000};
// Bytes searched for the first frame before the data counts as no MP3 at all.
const DWORD kFirstFrameSearchBytes = 64 * 1024;
// Bytes of an ID3v1 tag at the end of a file.
const DWORD kId3v1Length = 128;

DWORD ReadBigEndian32(const BYTE *p)
{
  return (DWORD)p[0] << 24 | (DWORD)p[1] << 16 | (DWORD)p[2] << 8 | p[3];
}

bool SameFormat(const Mp3FrameInfo *a, const Mp3FrameInfo *b)
{
  return a->version == b->version && a->sampleRate == b->sampleRate && a->channels == b->channels;
}

// A header that matches format and whose frame lies whole before end.
bool FrameAt(const BYTE *data, DWORD end, DWORD pos, const Mp3FrameInfo *format, Mp3FrameInfo *info)
{
  if (pos >= end || !ParseFrameHeader(data + pos, end - pos, info))
    return false;
  if (format && !SameFormat(info, format))
    return false;
  return info->length <= end - pos;
}

// True when the frame is a Xing or Info tag frame; reads the LAME tag's encoder
// delay and padding when it carries one (else leaves them zero).
bool ReadTagFrame(const BYTE *frame, const Mp3FrameInfo *info, DWORD *delay, DWORD *padding)
{
  *delay = 0;
  *padding = 0;
  DWORD at = info->sideInfoOffset;
  if (at + 8 > info->length)
    return false;
  const BYTE *xing = frame + at;
  bool isXing = xing[0] == 'X' && xing[1] == 'i' && xing[2] == 'n' && xing[3] == 'g';
  bool isInfo = xing[0] == 'I' && xing[1] == 'n' && xing[2] == 'f' && xing[3] == 'o';
  if (!isXing && !isInfo)
    return false;
  DWORD flags = ReadBigEndian32(xing + 4);
  DWORD lame = at + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
  // Encoder string (9), revision (1), lowpass (1), replay gain (8), flags (1),
  // bitrate (1), then delay and padding as two 12-bit numbers.
  if (lame + 24 > info->length)
    return true;
  const BYTE *tag = frame + lame;
  bool known = (tag[0] == 'L' && tag[1] == 'A' && tag[2] == 'M' && tag[3] == 'E') ||
               (tag[0] == 'L' && tag[1] == 'a' && tag[2] == 'v' && (tag[3] == 'f' || tag[3] == 'c')) ||
               (tag[0] == 'G' && tag[1] == 'O' && tag[2] == 'G' && tag[3] == 'O');
  if (!known)
    return true;
  const BYTE *numbers = tag + 21;
  *delay = (DWORD)numbers[0] << 4 | numbers[1] >> 4;
  *padding = (DWORD)(numbers[1] & 0x0F) << 8 | numbers[2];
  return true;
}

} // namespace

bool ParseFrameHeader(const BYTE *p, DWORD available, Mp3FrameInfo *info)
{
  if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
    return false;
  DWORD version = (p[1] >> 3) & 3;
  DWORD layer = (p[1] >> 1) & 3;
  DWORD bitrateIndex = p[2] >> 4;
  DWORD rateIndex = (p[2] >> 2) & 3;
  if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
    return false;
  bool mpeg1 = version == 3;
  DWORD padding = (p[2] >> 1) & 1;
  DWORD mono = (p[3] >> 6) == 3;
  info->version = version;
  info->sampleRate = kSampleRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  info->channels = mono ? 1 : 2;
  info->samplesPerFrame = mpeg1 ? 1152 : 576;
  info->bitrate = kBitrates[mpeg1 ? 0 : 1][bitrateIndex] * 1000;
  info->length = (mpeg1 ? 144 : 72) * info->bitrate / info->sampleRate + padding;
  DWORD sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  DWORD crc = (p[1] & 1) ? 0 : 2;
  info->sideInfoOffset = 4 + crc + sideInfo;
  return info->length > info->sideInfoOffset;
}

DWORD SkipId3v2Tags(const BYTE *data, DWORD size)
{
  DWORD pos = 0;
  while (size - pos >= 10 && data[pos] == 'I' && data[pos + 1] == 'D' && data[pos + 2] == '3' &&
         data[pos + 3] != 0xFF && data[pos + 4] != 0xFF &&
         ((data[pos + 6] | data[pos + 7] | data[pos + 8] | data[pos + 9]) & 0x80) == 0) {
    const BYTE *s = data + pos + 6;
    DWORD body = (DWORD)s[0] << 21 | (DWORD)s[1] << 14 | (DWORD)s[2] << 7 | s[3];
    DWORD footer = (data[pos + 5] & 0x10) ? 10 : 0;
    DWORD tag = 10 + body + footer;
    if (tag > size - pos)
      return size;
    pos += tag;
  }
  return pos;
}

DWORD NextFrame(const BYTE *data, DWORD end, DWORD pos, const Mp3FrameInfo *format, Mp3FrameInfo *info)
{
  if (FrameAt(data, end, pos, format, info))
    return pos;
  // Damaged or foreign bytes: a candidate counts only when the frame after it
  // matches too, or when it ends the data exactly.
  for (DWORD at = pos + 1; at < end; ++at) {
    if (data[at] != 0xFF || !FrameAt(data, end, at, format, info))
      continue;
    DWORD next = at + info->length;
    Mp3FrameInfo following;
    if (next == end || FrameAt(data, end, next, info, &following))
      return at;
  }
  return end;
}

bool ReadMp3Layout(const BYTE *data, DWORD size, Mp3Layout *layout)
{
  DWORD start = SkipId3v2Tags(data, size);
  DWORD end = size;
  if (end - start >= kId3v1Length && data[end - kId3v1Length] == 'T' && data[end - kId3v1Length + 1] == 'A' &&
      data[end - kId3v1Length + 2] == 'G')
    end -= kId3v1Length;

  // The first frame needs two more matching frames behind it (or the end), so
  // that stray sync bytes in foreign data are not taken for MP3.
  Mp3FrameInfo first;
  DWORD searchEnd = end - start > kFirstFrameSearchBytes ? start + kFirstFrameSearchBytes : end;
  DWORD pos = start;
  for (;; ++pos) {
    if (pos >= searchEnd)
      return false;
    if (data[pos] != 0xFF || !FrameAt(data, end, pos, NULL, &first))
      continue;
    Mp3FrameInfo second, third;
    DWORD next = pos + first.length;
    if (next == end)
      break;
    if (!FrameAt(data, end, next, &first, &second))
      continue;
    DWORD after = next + second.length;
    if (after == end || FrameAt(data, end, after, &first, &third))
      break;
  }

  layout->format = first;
  layout->firstFrame = pos;
  layout->end = end;
  layout->encoderDelay = 0;
  layout->encoderPadding = 0;
  if (ReadTagFrame(data + pos, &first, &layout->encoderDelay, &layout->encoderPadding)) {
    // The tag frame holds no sound; decoding starts at the frame after it.
    pos = NextFrame(data, end, pos + first.length, &first, &layout->format);
    if (pos >= end)
      return false;
    layout->firstFrame = pos;
  }

  DWORD frames = 0;
  Mp3FrameInfo info = layout->format;
  for (DWORD at = pos; at < end; at = NextFrame(data, end, at + info.length, &first, &info))
    ++frames;
  layout->audioFrames = frames;
  DWORD total = frames * first.samplesPerFrame;
  if (layout->encoderDelay + layout->encoderPadding >= total) {
    layout->encoderDelay = 0;
    layout->encoderPadding = 0;
  }
  layout->pieceFrames = total - layout->encoderDelay - layout->encoderPadding;
  return true;
}
