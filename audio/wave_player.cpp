// waveOut playback on the player's own thread.
#include "wave_player.h"

#include <mmsystem.h>

namespace {

// Buffers kept queued at the device.
const DWORD kBufferCount = 4;
// Length of one buffer, in milliseconds of sound.
const DWORD kBufferMilliseconds = 100;

// The device while the player runs, else null.
HWAVEOUT g_output;
// The playback thread while the player runs, else null.
HANDLE g_thread;
// Signalled by the device when a buffer is done, and by PlayerStop.
HANDLE g_wake;
// Set by PlayerStop: the thread leaves at its next wake.
volatile LONG g_stopRequested;
// The source being played; the thread alone reads it while it runs.
Mp3Source *g_source;
// The buffers queued at the device and their sample memory.
WAVEHDR g_buffers[kBufferCount];
BYTE *g_bufferMemory;

// Guards the gain state below, shared by the caller's and the playback thread.
SRWLOCK g_gainLock = SRWLOCK_INIT;
// Gain in 1/65536 of full volume, outside of a slide and at a slide's start.
LONG g_gain = kUnityGain;
// The slide's target gain, its length and the frames of it rendered so far.
LONG g_slideTarget;
DWORD g_slideFrames;
DWORD g_slideDone;

short ScaleSample(short sample, LONG gain)
{
  // Rounds to nearest; at unity gain the sample comes out unchanged.
  return (short)((sample * gain + 0x8000) >> 16);
}

void ApplyGain(short *samples, DWORD frames, DWORD channels)
{
  AcquireSRWLockExclusive(&g_gainLock);
  for (DWORD i = 0; i < frames; ++i) {
    LONG gain = g_gain;
    if (g_slideFrames) {
      gain = g_gain + (LONG)((LONGLONG)(g_slideTarget - g_gain) * g_slideDone / g_slideFrames);
      if (++g_slideDone == g_slideFrames) {
        g_gain = g_slideTarget;
        g_slideFrames = 0;
      }
    }
    if (gain != kUnityGain)
      for (DWORD c = 0; c < channels; ++c)
        samples[i * channels + c] = ScaleSample(samples[i * channels + c], gain);
  }
  ReleaseSRWLockExclusive(&g_gainLock);
}

// Refills one buffer from the source and queues it; false when the source has
// nothing more.
bool QueueBuffer(WAVEHDR *buffer, DWORD capacityFrames)
{
  DWORD channels = g_source->layout.format.channels;
  DWORD frames = Mp3SourceRead(g_source, (short *)buffer->lpData, capacityFrames);
  if (frames == 0)
    return false;
  ApplyGain((short *)buffer->lpData, frames, channels);
  buffer->dwBufferLength = frames * Mp3FrameBytes(g_source);
  buffer->dwFlags &= ~WHDR_DONE;
  buffer->dwUser = 1; // queued
  if (waveOutWrite(g_output, buffer, sizeof *buffer) != MMSYSERR_NOERROR) {
    buffer->dwUser = 0;
    return false;
  }
  return true;
}

DWORD WINAPI PlayerThreadProc(void *)
{
  DWORD capacityFrames = g_source->layout.format.sampleRate * kBufferMilliseconds / 1000;
  bool sourceEnded = false;
  while (!g_stopRequested) {
    bool anyQueued = false;
    for (DWORD i = 0; i < kBufferCount; ++i) {
      WAVEHDR *buffer = &g_buffers[i];
      if (buffer->dwUser && (buffer->dwFlags & WHDR_DONE))
        buffer->dwUser = 0;
      if (!buffer->dwUser && !sourceEnded && !g_stopRequested)
        sourceEnded = !QueueBuffer(buffer, capacityFrames);
      anyQueued = anyQueued || buffer->dwUser;
    }
    if (sourceEnded && !anyQueued)
      break; // played out; the device stays open until PlayerStop
    WaitForSingleObject(g_wake, INFINITE);
  }
  return 0;
}

void ReleaseOutput(void)
{
  if (g_output) {
    waveOutReset(g_output);
    for (DWORD i = 0; i < kBufferCount; ++i)
      if (g_buffers[i].dwFlags & WHDR_PREPARED)
        waveOutUnprepareHeader(g_output, &g_buffers[i], sizeof g_buffers[i]);
    waveOutClose(g_output);
    g_output = NULL;
  }
  if (g_wake) {
    CloseHandle(g_wake);
    g_wake = NULL;
  }
  if (g_bufferMemory) {
    HeapFree(GetProcessHeap(), 0, g_bufferMemory);
    g_bufferMemory = NULL;
  }
  g_source = NULL;
}

} // namespace

bool PlayerStart(Mp3Source *source)
{
  if (g_thread)
    return true;
  const Mp3FrameInfo *format = &source->layout.format;
  WAVEFORMATEX pcm;
  ZeroMemory(&pcm, sizeof pcm);
  pcm.wFormatTag = WAVE_FORMAT_PCM;
  pcm.nChannels = (WORD)format->channels;
  pcm.nSamplesPerSec = format->sampleRate;
  pcm.wBitsPerSample = 16;
  pcm.nBlockAlign = (WORD)Mp3FrameBytes(source);
  pcm.nAvgBytesPerSec = format->sampleRate * pcm.nBlockAlign;

  g_source = source;
  g_stopRequested = 0;
  g_wake = CreateEventW(NULL, FALSE, FALSE, NULL);
  DWORD bufferBytes = format->sampleRate * kBufferMilliseconds / 1000 * pcm.nBlockAlign;
  g_bufferMemory = (BYTE *)HeapAlloc(GetProcessHeap(), 0, bufferBytes * kBufferCount);
  if (!g_wake || !g_bufferMemory ||
      waveOutOpen(&g_output, WAVE_MAPPER, &pcm, (DWORD_PTR)g_wake, 0, CALLBACK_EVENT) != MMSYSERR_NOERROR) {
    g_output = NULL;
    ReleaseOutput();
    return false;
  }
  for (DWORD i = 0; i < kBufferCount; ++i) {
    WAVEHDR *buffer = &g_buffers[i];
    ZeroMemory(buffer, sizeof *buffer);
    buffer->lpData = (LPSTR)(g_bufferMemory + i * bufferBytes);
    buffer->dwBufferLength = bufferBytes;
    if (waveOutPrepareHeader(g_output, buffer, sizeof *buffer) != MMSYSERR_NOERROR) {
      ReleaseOutput();
      return false;
    }
  }
  g_thread = CreateThread(NULL, 0, PlayerThreadProc, NULL, 0, NULL);
  if (!g_thread) {
    ReleaseOutput();
    return false;
  }
  SetThreadPriority(g_thread, THREAD_PRIORITY_HIGHEST);
  return true;
}

void PlayerStop(void)
{
  if (!g_thread)
    return;
  InterlockedExchange(&g_stopRequested, 1);
  SetEvent(g_wake);
  WaitForSingleObject(g_thread, INFINITE);
  CloseHandle(g_thread);
  g_thread = NULL;
  ReleaseOutput();
}

bool PlayerIsRunning(void)
{
  return g_thread != NULL;
}

void PlayerSetGain(LONG gain)
{
  AcquireSRWLockExclusive(&g_gainLock);
  g_gain = gain;
  g_slideFrames = 0;
  ReleaseSRWLockExclusive(&g_gainLock);
}

void PlayerSlideGain(LONG target, DWORD frames)
{
  AcquireSRWLockExclusive(&g_gainLock);
  if (g_slideFrames) {
    // A slide under way: the new one starts from where it has got to.
    g_gain += (LONG)((LONGLONG)(g_slideTarget - g_gain) * g_slideDone / g_slideFrames);
  }
  g_slideTarget = target;
  g_slideFrames = frames;
  g_slideDone = 0;
  if (!frames)
    g_gain = target;
  ReleaseSRWLockExclusive(&g_gainLock);
}

void PlayerResetGain(void)
{
  PlayerSetGain(kUnityGain);
}
