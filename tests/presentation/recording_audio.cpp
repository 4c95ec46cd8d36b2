// An audio library with the six BASS functions that plays nothing and writes
// each call, with its arguments, as a line to the file AUDIO_CALL_LOG names.
// Built twice: complete, and (RECORDING_AUDIO_WITHOUT_PLAY) lacking
// BASS_ChannelPlay. AUDIO_INIT_RESULT=0 makes BASS_Init fail.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

enum { kStreamHandle = 0x12345 };

static void Record(const char *format, ...)
{
  char path[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("AUDIO_CALL_LOG", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return;
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  int size = vsnprintf(line, sizeof line - 1, format, arguments);
  va_end(arguments);
  if (size < 0 || size >= (int)sizeof line - 1)
    return;
  line[size++] = '\n';
  HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  WriteFile(log, line, size, &written, NULL);
  CloseHandle(log);
}

// Whether the bytes lie inside the calling program's own image, that is, are
// read from its resources in place rather than from a copy.
static int InProgramImage(const void *bytes)
{
  MEMORY_BASIC_INFORMATION region;
  if (!VirtualQuery(bytes, &region, sizeof region))
    return 0;
  return region.AllocationBase == (void *)GetModuleHandleW(NULL);
}

// Milli-units, so that the log needs no floating-point formatting.
static long Milli(float value)
{
  return (long)(value * 1000.0f + (value < 0 ? -0.5f : 0.5f));
}

extern "C" {

__declspec(dllexport) BOOL WINAPI BASS_Init(int device, DWORD frequency, DWORD flags, HWND window, void *classId)
{
  char result[8] = "1";
  GetEnvironmentVariableA("AUDIO_INIT_RESULT", result, sizeof result);
  Record("BASS_Init %d %lu %lu %p %p", device, frequency, flags, (void *)window, classId);
  return result[0] != '0';
}

__declspec(dllexport) DWORD WINAPI
    BASS_StreamCreateFile(BOOL fromMemory, const void *file, ULONGLONG offset, ULONGLONG length, DWORD flags)
{
  const unsigned char *bytes = (const unsigned char *)file;
  Record("BASS_StreamCreateFile %d %llu %llu %lu in-image %d head %02x%02x%02x%02x", fromMemory, offset, length, flags,
         InProgramImage(file), bytes[0], bytes[1], bytes[2], bytes[3]);
  return kStreamHandle;
}

__declspec(dllexport) BOOL WINAPI BASS_ChannelSetAttribute(DWORD channel, DWORD attribute, float value)
{
  Record("BASS_ChannelSetAttribute %#lx %lu %ld", channel, attribute, Milli(value));
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI
    BASS_ChannelSlideAttribute(DWORD channel, DWORD attribute, float value, DWORD milliseconds)
{
  Record("BASS_ChannelSlideAttribute %#lx %lu %ld %lu", channel, attribute, Milli(value), milliseconds);
  return TRUE;
}

#ifndef RECORDING_AUDIO_WITHOUT_PLAY
__declspec(dllexport) BOOL WINAPI BASS_ChannelPlay(DWORD channel, BOOL restart)
{
  Record("BASS_ChannelPlay %#lx %d", channel, restart);
  return TRUE;
}
#endif

__declspec(dllexport) BOOL WINAPI BASS_Free(void)
{
  Record("BASS_Free");
  return TRUE;
}
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
  if (reason != DLL_PROCESS_DETACH)
    return TRUE;
  // Unloaded by FreeLibrary (reserved null) or by the process's end; and
  // whether the file it was loaded from still exists at that moment.
  WCHAR path[MAX_PATH] = L"";
  GetModuleFileNameW(module, path, MAX_PATH);
  Record("%s file-present %d", reserved ? "process-exit" : "unloaded",
         GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES);
  return TRUE;
}
