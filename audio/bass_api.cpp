// The exported functions: a BASS 2.4-compatible interface over one MP3 stream
// played through the system's wave output.
#include <windows.h>
#include <mmsystem.h>

#include "mp3_source.h"
#include "wave_player.h"

typedef unsigned long long QWORD;

namespace {

// Flags and attributes of the BASS interface that this library knows.
const DWORD BASS_SAMPLE_LOOP = 4;
const DWORD BASS_UNICODE = 0x80000000;
const DWORD BASS_ATTRIB_VOL = 2;
// The handle of the one stream; BASS handles are never zero.
const DWORD kStreamHandle = 0x00010001;
// BASS's device numbers: -1 the default output, 1 the first real device.
const int kDefaultDevice = -1;
const int kFirstDevice = 1;

// Set by BASS_Init, cleared by BASS_Free.
bool g_initialised;
// The stream while one exists.
bool g_streamOpen;
Mp3Source g_stream;
// A file the stream plays from, mapped read-only (null for a stream in the caller's memory).
HANDLE g_fileMapping;
const BYTE *g_fileView;

bool ValidStream(DWORD handle)
{
  return g_streamOpen && handle == kStreamHandle;
}

LONG GainFromVolume(float value)
{
  if (!(value > 0.0f))
    return 0;
  if (value >= 1.0f)
    return kUnityGain;
  return (LONG)(value * kUnityGain + 0.5f);
}

void UnmapFile(void)
{
  if (g_fileView)
    UnmapViewOfFile(g_fileView);
  if (g_fileMapping)
    CloseHandle(g_fileMapping);
  g_fileView = NULL;
  g_fileMapping = NULL;
}

// Maps the named file read-only; the view and the file's size in bytes, or null.
const BYTE *MapFile(const void *name, bool wide, QWORD *size)
{
  HANDLE file = wide ? CreateFileW((const WCHAR *)name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL)
                     : CreateFileA((const char *)name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return NULL;
  LARGE_INTEGER length;
  if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && length.QuadPart <= MAXDWORD)
    g_fileMapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
  CloseHandle(file);
  if (!g_fileMapping)
    return NULL;
  g_fileView = (const BYTE *)MapViewOfFile(g_fileMapping, FILE_MAP_READ, 0, 0, 0);
  if (!g_fileView) {
    UnmapFile();
    return NULL;
  }
  *size = (QWORD)length.QuadPart;
  return g_fileView;
}

} // namespace

extern "C" {

// The library is entered here rather than through a C runtime's start-up
// code, which would double its size: it has no constructors, no
// thread-local data and nothing to do when it is loaded or unloaded.
BOOL WINAPI AudioLibraryEntry(HINSTANCE instance, DWORD reason, void *reserved)
{
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}

BOOL WINAPI BASS_Init(int device, DWORD freq, DWORD flags, HWND win, const GUID *dsguid)
{
  (void)flags;
  (void)win;
  (void)dsguid;
  if (g_initialised || (device != kDefaultDevice && device != kFirstDevice))
    return FALSE;
  if (waveOutGetNumDevs() == 0)
    return FALSE;
  WAVEFORMATEX pcm;
  ZeroMemory(&pcm, sizeof pcm);
  pcm.wFormatTag = WAVE_FORMAT_PCM;
  pcm.nChannels = 2;
  pcm.nSamplesPerSec = freq ? freq : 44100;
  pcm.wBitsPerSample = 16;
  pcm.nBlockAlign = 4;
  pcm.nAvgBytesPerSec = pcm.nSamplesPerSec * pcm.nBlockAlign;
  if (waveOutOpen(NULL, WAVE_MAPPER, &pcm, 0, 0, WAVE_FORMAT_QUERY) != MMSYSERR_NOERROR)
    return FALSE;
  g_initialised = true;
  return TRUE;
}

DWORD WINAPI BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD flags)
{
  if (!g_initialised || g_streamOpen || !file)
    return 0;
  const BYTE *data;
  if (mem) {
    // The caller's bytes, read in place for as long as the stream lives.
    if (length == 0 || length > MAXDWORD || offset > MAXDWORD)
      return 0;
    data = (const BYTE *)file + (DWORD)offset;
  } else {
    QWORD fileSize = 0;
    const BYTE *view = MapFile(file, (flags & BASS_UNICODE) != 0, &fileSize);
    if (!view)
      return 0;
    if (offset >= fileSize) {
      UnmapFile();
      return 0;
    }
    // Length 0, or one reaching past the end, means the rest of the file.
    if (length == 0 || length > fileSize - offset)
      length = fileSize - offset;
    data = view + (DWORD)offset;
  }
  if (!Mp3SourceOpen(&g_stream, data, (DWORD)length, (flags & BASS_SAMPLE_LOOP) != 0)) {
    UnmapFile();
    return 0;
  }
  PlayerResetGain();
  g_streamOpen = true;
  return kStreamHandle;
}

BOOL WINAPI BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
  if (!ValidStream(handle) || attrib != BASS_ATTRIB_VOL)
    return FALSE;
  PlayerSetGain(GainFromVolume(value));
  return TRUE;
}

BOOL WINAPI BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time)
{
  if (!ValidStream(handle) || attrib != BASS_ATTRIB_VOL)
    return FALSE;
  DWORD frames = (DWORD)((QWORD)time * g_stream.layout.format.sampleRate / 1000);
  PlayerSlideGain(GainFromVolume(value), frames);
  return TRUE;
}

BOOL WINAPI BASS_ChannelPlay(DWORD handle, BOOL restart)
{
  if (!ValidStream(handle))
    return FALSE;
  if (PlayerIsRunning()) {
    if (!restart)
      return TRUE;
    PlayerStop();
  }
  if (restart && !Mp3SourceRewind(&g_stream))
    return FALSE;
  return PlayerStart(&g_stream) ? TRUE : FALSE;
}

BOOL WINAPI BASS_Free(void)
{
  PlayerStop();
  if (g_streamOpen) {
    Mp3SourceClose(&g_stream);
    g_streamOpen = false;
  }
  UnmapFile();
  PlayerResetGain();
  BOOL wasInitialised = g_initialised ? TRUE : FALSE;
  g_initialised = false;
  return wasInitialised;
}

} // extern "C"
