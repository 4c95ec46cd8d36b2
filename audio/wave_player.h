// Playback of one source through the system's wave output, on a thread of its
// own, with a volume that is set at once or slides linearly over a number of
// sample frames counted as they are rendered.
#pragma once

#include <windows.h>

#include "mp3_source.h"

// Full volume in the player's fixed-point gain.
const LONG kUnityGain = 65536;

// Opens the output at the source's format and starts the thread; false when the
// device refuses (nothing is then held).
bool PlayerStart(Mp3Source *source);
// Stops output and returns when the thread has ended and the device is closed;
// harmless when nothing plays.
void PlayerStop(void);
bool PlayerIsRunning(void);
// Sets the gain at once, ending any slide.
void PlayerSetGain(LONG gain);
// Slides from the current gain to target over frames sample frames, counted
// from the next frame rendered.
void PlayerSlideGain(LONG target, DWORD frames);
// The gain back to full, no slide: the state of a new channel.
void PlayerResetGain(void);
