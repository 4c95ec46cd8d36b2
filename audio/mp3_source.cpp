// MP3 decoding through the Audio Compression Manager, one frame per conversion.
#include "mp3_source.h"

namespace {

// Silent frames fed after the last one: the codec may hold back one frame's output.
const DWORD kFlushFrames = 2;
// Room for one conversion's output, in MPEG-1 frames of sound (1152 sample frames each).
const DWORD kOutputFrameRoom = 4;

void FillFormats(const Mp3FrameInfo *format, MPEGLAYER3WAVEFORMAT *mp3, WAVEFORMATEX *pcm)
{
  ZeroMemory(mp3, sizeof *mp3);
  mp3->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
  mp3->wfx.nChannels = (WORD)format->channels;
  mp3->wfx.nSamplesPerSec = format->sampleRate;
  mp3->wfx.nAvgBytesPerSec = format->bitrate / 8;
  mp3->wfx.nBlockAlign = 1;
  mp3->wfx.wBitsPerSample = 0;
  mp3->wfx.cbSize = MPEGLAYER3_WFX_EXTRA_BYTES;
  mp3->wID = MPEGLAYER3_ID_MPEG;
  mp3->fdwFlags = MPEGLAYER3_FLAG_PADDING_OFF;
  mp3->nBlockSize = (WORD)format->length;
  mp3->nFramesPerBlock = 1;
  mp3->nCodecDelay = 0;

  ZeroMemory(pcm, sizeof *pcm);
  pcm->wFormatTag = WAVE_FORMAT_PCM;
  pcm->nChannels = (WORD)format->channels;
  pcm->nSamplesPerSec = format->sampleRate;
  pcm->wBitsPerSample = 16;
  pcm->nBlockAlign = (WORD)(format->channels * 2);
  pcm->nAvgBytesPerSec = format->sampleRate * pcm->nBlockAlign;
}

// A frame of the stream's format whose side information is all zero: it
// decodes to silence and uses no bits of earlier frames.
void MakeSilentFrame(Mp3Source *source)
{
  const BYTE *first = source->data + source->layout.firstFrame;
  ZeroMemory(source->silentFrame, sizeof source->silentFrame);
  source->silentFrame[0] = first[0];
  source->silentFrame[1] = (BYTE)(first[1] | 1); // no CRC
  source->silentFrame[2] = (BYTE)(first[2] & ~2); // no padding byte
  source->silentFrame[3] = first[3];
  Mp3FrameInfo info;
  ParseFrameHeader(source->silentFrame, sizeof source->silentFrame, &info);
  source->silentFrameLength = info.length;
}

MMRESULT OpenCodec(Mp3Source *source)
{
  MPEGLAYER3WAVEFORMAT mp3;
  WAVEFORMATEX pcm;
  FillFormats(&source->layout.format, &mp3, &pcm);
  return acmStreamOpen(&source->codec, NULL, &mp3.wfx, &pcm, NULL, 0, 0, ACM_STREAMOPENF_NONREALTIME);
}

void CloseCodec(Mp3Source *source)
{
  if (source->codec) {
    acmStreamClose(source->codec, 0);
    source->codec = NULL;
  }
}

// A fresh codec and the counters of a pass from the piece's start.
bool StartPass(Mp3Source *source)
{
  CloseCodec(source);
  if (OpenCodec(source) != MMSYSERR_NOERROR) {
    source->codec = NULL;
    return false;
  }
  source->nextFrame = source->layout.firstFrame;
  source->flushFramesLeft = kFlushFrames;
  source->skipFrames = source->layout.encoderDelay + kDecoderDelay;
  source->remainingFrames = source->layout.pieceFrames;
  source->passDelivered = 0;
  source->pcmBytes = 0;
  source->pcmRead = 0;
  return true;
}

// One conversion; a frame the codec refuses yields no output and is skipped.
void Convert(Mp3Source *source, const BYTE *frame, DWORD length, bool first)
{
  source->pcmBytes = 0;
  source->pcmRead = 0;
  ACMSTREAMHEADER header;
  ZeroMemory(&header, sizeof header);
  header.cbStruct = sizeof header;
  header.pbSrc = const_cast<BYTE *>(frame); // the codec only reads its source
  header.cbSrcLength = length;
  header.pbDst = source->pcm;
  header.cbDstLength = source->pcmCapacity;
  if (acmStreamPrepareHeader(source->codec, &header, 0) != MMSYSERR_NOERROR)
    return;
  DWORD flags = ACM_STREAMCONVERTF_BLOCKALIGN | (first ? ACM_STREAMCONVERTF_START : 0);
  if (acmStreamConvert(source->codec, &header, flags) == MMSYSERR_NOERROR)
    source->pcmBytes = header.cbDstLengthUsed - header.cbDstLengthUsed % Mp3FrameBytes(source);
  acmStreamUnprepareHeader(source->codec, &header, 0);
}

// Feeds the next frame (or a silent one after the last); false when the pass
// has nothing more to decode.
bool DecodeNext(Mp3Source *source)
{
  const Mp3Layout *layout = &source->layout;
  if (source->nextFrame < layout->end) {
    Mp3FrameInfo info;
    DWORD at = NextFrame(source->data, layout->end, source->nextFrame, &layout->format, &info);
    if (at < layout->end) {
      bool first = at == layout->firstFrame;
      source->nextFrame = at + info.length;
      Convert(source, source->data + at, info.length, first);
      return true;
    }
    source->nextFrame = layout->end;
  }
  if (source->flushFramesLeft == 0)
    return false;
  --source->flushFramesLeft;
  Convert(source, source->silentFrame, source->silentFrameLength, false);
  return true;
}

} // namespace

bool Mp3SourceOpen(Mp3Source *source, const BYTE *data, DWORD size, bool loop)
{
  ZeroMemory(source, sizeof *source);
  if (!data || !ReadMp3Layout(data, size, &source->layout))
    return false;
  source->data = data;
  source->loop = loop;
  MakeSilentFrame(source);
  if (OpenCodec(source) != MMSYSERR_NOERROR) {
    source->codec = NULL;
    return false;
  }
  DWORD room = 0;
  if (acmStreamSize(source->codec, kMaxFrameLength, &room, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR)
    room = 0;
  DWORD least = kOutputFrameRoom * 1152 * Mp3FrameBytes(source);
  source->pcmCapacity = room > least ? room : least;
  source->pcm = (BYTE *)HeapAlloc(GetProcessHeap(), 0, source->pcmCapacity);
  if (!source->pcm || !StartPass(source)) {
    Mp3SourceClose(source);
    return false;
  }
  return true;
}

DWORD Mp3SourceRead(Mp3Source *source, short *out, DWORD frames)
{
  if (!source->pcm)
    return 0;
  DWORD frameBytes = Mp3FrameBytes(source);
  BYTE *to = (BYTE *)out;
  DWORD done = 0;
  while (done < frames) {
    if (source->remainingFrames == 0) {
      // A pass that gave nothing at all would spin forever when looping.
      if (!source->loop || source->passDelivered == 0 || !StartPass(source))
        break;
      continue;
    }
    DWORD available = (source->pcmBytes - source->pcmRead) / frameBytes;
    if (available == 0) {
      // Damaged frames left the pass short: it ends here.
      if (!DecodeNext(source))
        source->remainingFrames = 0;
      continue;
    }
    if (source->skipFrames) {
      DWORD skip = available < source->skipFrames ? available : source->skipFrames;
      source->skipFrames -= skip;
      source->pcmRead += skip * frameBytes;
      continue;
    }
    DWORD take = frames - done;
    if (take > available)
      take = available;
    if (take > source->remainingFrames)
      take = source->remainingFrames;
    CopyMemory(to + done * frameBytes, source->pcm + source->pcmRead, take * frameBytes);
    source->pcmRead += take * frameBytes;
    source->remainingFrames -= take;
    source->passDelivered += take;
    done += take;
  }
  return done;
}

bool Mp3SourceRewind(Mp3Source *source)
{
  return source->pcm && StartPass(source);
}

void Mp3SourceClose(Mp3Source *source)
{
  CloseCodec(source);
  if (source->pcm)
    HeapFree(GetProcessHeap(), 0, source->pcm);
  source->pcm = NULL;
}
