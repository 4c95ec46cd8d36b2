// Reading the structure of an MP3 file in place: ID3v2 tags, Layer III frame
// headers, the Xing/LAME tag frame, and the walk from frame to frame.
#pragma once

#include <windows.h>

// Sample frames that the Layer III synthesis filter bank delays its output by.
const DWORD kDecoderDelay = 529;
// Longest Layer III frame: 320 kbit/s at 32 kHz, or 160 kbit/s at 8 kHz, plus padding.
const DWORD kMaxFrameLength = 1441;

// What one frame header says about its frame.
struct Mp3FrameInfo {
  DWORD length; // bytes of the whole frame, header included
  DWORD version; // the header's two version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  DWORD sampleRate; // Hz
  DWORD channels; // 1 or 2
  DWORD samplesPerFrame; // 1152 for MPEG-1, 576 for MPEG-2 and 2.5
  DWORD bitrate; // bits per second
  DWORD sideInfoOffset; // where the side information ends, from the frame's start
};

// Where the audio of a file lies and how long the piece is once trimmed.
struct Mp3Layout {
  DWORD firstFrame; // offset of the first frame that carries audio
  DWORD end; // offset just past the last byte that may hold frames
  Mp3FrameInfo format; // the first audio frame; every later frame must match it
  DWORD audioFrames; // frames found by the walk, the tag frame not counted
  DWORD encoderDelay; // sample frames the encoder put before the piece
  DWORD encoderPadding; // sample frames it put after it
  DWORD pieceFrames; // sample frames of the piece itself
};

// Parses the header at p; false when the four bytes are no Layer III header.
bool ParseFrameHeader(const BYTE *p, DWORD available, Mp3FrameInfo *info);
// Offset of the first byte after any ID3v2 tags at the start of the data.
DWORD SkipId3v2Tags(const BYTE *data, DWORD size);
// The frame at pos when it is whole and matches format, else the next one that
// is followed by another matching frame (or ends the data); end when none is left.
DWORD NextFrame(const BYTE *data, DWORD end, DWORD pos, const Mp3FrameInfo *format, Mp3FrameInfo *info);
// Finds the frames of an MP3 file and its encoder delay and padding; false when
// the bytes hold no MP3 audio.
bool ReadMp3Layout(const BYTE *data, DWORD size, Mp3Layout *layout);
