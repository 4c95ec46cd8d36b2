// Decoded, trimmed sound of an MP3 held in the caller's memory: the platform's
// MP3 codec (Audio Compression Manager) turns frames into 16-bit PCM, and the
// encoder's delay and padding and the decoder's delay are cut away, so a looping
// source follows the piece's last sample with its first.
#pragma once

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include "mp3_frames.h"

struct Mp3Source {
  const BYTE *data; // the caller's bytes, never written or copied
  Mp3Layout layout;
  bool loop; // start over at the end of the piece
  HACMSTREAM codec; // null between passes
  DWORD nextFrame; // offset of the next frame to decode
  DWORD flushFramesLeft; // silent frames still to feed after the last real one
  DWORD skipFrames; // decoded sample frames still to drop at the pass's start
  DWORD remainingFrames; // sample frames of the piece still to deliver in this pass
  DWORD passDelivered; // sample frames delivered in this pass
  BYTE *pcm; // the codec's output
  DWORD pcmCapacity; // bytes
  DWORD pcmBytes; // bytes the last conversion produced
  DWORD pcmRead; // bytes of them already taken
  BYTE silentFrame[kMaxFrameLength]; // pushes the last frame's sound out of the codec
  DWORD silentFrameLength;
};

// Bytes of one sample frame of the source's PCM.
inline DWORD Mp3FrameBytes(const Mp3Source *source)
{
  return source->layout.format.channels * 2;
}

// Reads the layout and opens the codec; false when the bytes hold no MP3 or no
// codec takes them (nothing is then held).
bool Mp3SourceOpen(Mp3Source *source, const BYTE *data, DWORD size, bool loop);
// Writes up to frames sample frames of interleaved 16-bit PCM; fewer only at the
// end of a source that does not loop, or when nothing decodes any more.
DWORD Mp3SourceRead(Mp3Source *source, short *out, DWORD frames);
// Back to the piece's first sample.
bool Mp3SourceRewind(Mp3Source *source);
// Releases the codec and buffers; harmless on a source never opened or closed.
void Mp3SourceClose(Mp3Source *source);
