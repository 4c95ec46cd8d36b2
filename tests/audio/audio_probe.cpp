// Test program for the audio library: decodes through the library's own
// decoder code, and drives the DLL itself (loaded by path) the way the
// installer does. Every line it prints is a fact for the test script to check.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mp3_source.h"

typedef unsigned long long QWORD;
typedef BOOL(WINAPI *InitFn)(int, DWORD, DWORD, HWND, const GUID *);
typedef DWORD(WINAPI *StreamCreateFileFn)(BOOL, const void *, QWORD, QWORD, DWORD);
typedef BOOL(WINAPI *SetAttributeFn)(DWORD, DWORD, float);
typedef BOOL(WINAPI *SlideAttributeFn)(DWORD, DWORD, float, DWORD);
typedef BOOL(WINAPI *PlayFn)(DWORD, BOOL);
typedef BOOL(WINAPI *FreeFn)(void);
typedef LONG(NTAPI *QueryThreadFn)(HANDLE, int, void *, ULONG, ULONG *);

namespace {

const DWORD BASS_SAMPLE_LOOP = 4;
const DWORD BASS_ATTRIB_VOL = 2;
// NtQueryInformationThread's class for a thread's start address.
const int kThreadStartAddressClass = 9;
// Longest wait for the captured sound to reach the size asked for.
const DWORD kCaptureTimeoutMs = 60000;

// The audio library's functions, resolved by name as the installer does.
struct AudioLibrary {
  HMODULE module;
  InitFn init;
  StreamCreateFileFn streamCreateFile;
  SetAttributeFn setAttribute;
  SlideAttributeFn slideAttribute;
  PlayFn play;
  FreeFn free;
};

// The whole file in read-only pages: a library that wrote into the caller's
// bytes would fault. Null when the file cannot be read.
const BYTE *ReadOnlyFile(const char *path, DWORD *size)
{
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE)
    return NULL;
  *size = GetFileSize(file, NULL);
  BYTE *bytes = (BYTE *)VirtualAlloc(NULL, *size ? *size : 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  DWORD read = 0;
  BOOL good = bytes && ReadFile(file, bytes, *size, &read, NULL) && read == *size;
  CloseHandle(file);
  DWORD old;
  if (!good || !VirtualProtect(bytes, *size ? *size : 1, PAGE_READONLY, &old))
    return NULL;
  return bytes;
}

bool LoadAudioLibrary(const char *path, AudioLibrary *library)
{
  ZeroMemory(library, sizeof *library);
  library->module = LoadLibraryA(path);
  if (!library->module) {
    printf("LoadLibrary failed, error %lu\n", GetLastError());
    return false;
  }
  library->init = (InitFn)(void *)GetProcAddress(library->module, "BASS_Init");
  library->streamCreateFile = (StreamCreateFileFn)(void *)GetProcAddress(library->module, "BASS_StreamCreateFile");
  library->setAttribute = (SetAttributeFn)(void *)GetProcAddress(library->module, "BASS_ChannelSetAttribute");
  library->slideAttribute = (SlideAttributeFn)(void *)GetProcAddress(library->module, "BASS_ChannelSlideAttribute");
  library->play = (PlayFn)(void *)GetProcAddress(library->module, "BASS_ChannelPlay");
  library->free = (FreeFn)(void *)GetProcAddress(library->module, "BASS_Free");
  bool all = library->init && library->streamCreateFile && library->setAttribute && library->slideAttribute &&
             library->play && library->free;
  printf("functions %d\n", all ? 1 : 0);
  return all;
}

DWORD ImageSize(HMODULE module)
{
  const BYTE *base = (const BYTE *)module;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

// Threads of this process: all of them, and those that started in [base, base+size).
void CountThreads(const void *base, DWORD size, DWORD *all, DWORD *inside)
{
  *all = 0;
  *inside = 0;
  QueryThreadFn query =
      (QueryThreadFn)(void *)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread");
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId())
      continue;
    ++*all;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    const BYTE *start = NULL;
    if (thread && query && query(thread, kThreadStartAddressClass, &start, sizeof start, NULL) >= 0 &&
        start >= (const BYTE *)base && start < (const BYTE *)base + size)
      ++*inside;
    if (thread)
      CloseHandle(thread);
  }
  CloseHandle(snapshot);
}

LONGLONG FileSize(const char *path)
{
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
    return -1;
  return (LONGLONG)data.nFileSizeHigh << 32 | data.nFileSizeLow;
}

bool WaitForCapture(const char *path, LONGLONG bytes)
{
  DWORD start = GetTickCount();
  while (FileSize(path) < bytes) {
    if (GetTickCount() - start > kCaptureTimeoutMs)
      return false;
    Sleep(10);
  }
  return true;
}

// The installer's call sequence: silent start, 3 s slide to full, play.
DWORD StartMusic(const AudioLibrary *library, const BYTE *mp3, DWORD size)
{
  BOOL init = library->init(-1, 48000, 0, NULL, NULL);
  printf("init %d\n", init ? 1 : 0);
  if (!init)
    return 0;
  DWORD stream = library->streamCreateFile(TRUE, mp3, 0, size, BASS_SAMPLE_LOOP);
  printf("stream %d\n", stream ? 1 : 0);
  if (!stream)
    return 0;
  library->setAttribute(stream, BASS_ATTRIB_VOL, 0.0f);
  library->slideAttribute(stream, BASS_ATTRIB_VOL, 1.0f, 3000);
  BOOL play = library->play(stream, TRUE);
  printf("play %d\n", play ? 1 : 0);
  return stream;
}

// decode MP3 OUT [FRAMES]: the decoder's output, one pass, or FRAMES sample
// frames of the looping source.
int Decode(int argc, char **argv)
{
  DWORD size;
  const BYTE *mp3 = ReadOnlyFile(argv[2], &size);
  if (!mp3) {
    printf("cannot read %s\n", argv[2]);
    return 1;
  }
  bool loop = argc > 4;
  DWORD want = loop ? strtoul(argv[4], NULL, 10) : MAXDWORD;
  Mp3Source source;
  bool opened = Mp3SourceOpen(&source, mp3, size, loop);
  printf("open %d\n", opened ? 1 : 0);
  if (!opened)
    return 0;
  const Mp3Layout *layout = &source.layout;
  printf("rate %lu channels %lu frames %lu delay %lu padding %lu piece %lu\n", layout->format.sampleRate,
         layout->format.channels, layout->audioFrames, layout->encoderDelay, layout->encoderPadding,
         layout->pieceFrames);
  HANDLE out = CreateFileA(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  const DWORD chunkFrames = 4096;
  static short chunk[chunkFrames * 2];
  DWORD total = 0;
  while (total < want) {
    DWORD ask = want - total < chunkFrames ? want - total : chunkFrames;
    DWORD got = Mp3SourceRead(&source, chunk, ask);
    DWORD written;
    WriteFile(out, chunk, got * Mp3FrameBytes(&source), &written, NULL);
    total += got;
    if (got < ask)
      break;
  }
  CloseHandle(out);
  Mp3SourceClose(&source);
  Mp3SourceClose(&source); // a second close must be harmless
  printf("decoded %lu\n", total);
  return 0;
}

// opens FILE...: whether the decoder takes each file.
int Opens(int argc, char **argv)
{
  for (int i = 2; i < argc; ++i) {
    DWORD size = 0;
    const BYTE *bytes = ReadOnlyFile(argv[i], &size);
    Mp3Source source;
    bool opened = bytes && Mp3SourceOpen(&source, bytes, size, true);
    printf("open %s %d\n", argv[i], opened ? 1 : 0);
    if (opened)
      Mp3SourceClose(&source);
  }
  return 0;
}

// play DLL MP3 CAPTURE BYTES: the installer's sequence, then BASS_Free once
// the captured sound has reached BYTES.
int Play(int, char **argv)
{
  DWORD size;
  const BYTE *mp3 = ReadOnlyFile(argv[3], &size);
  AudioLibrary library;
  if (!mp3 || !LoadAudioLibrary(argv[2], &library))
    return 1;
  if (!StartMusic(&library, mp3, size))
    return 1;
  printf("captured %d\n", WaitForCapture(argv[4], _atoi64(argv[5])) ? 1 : 0);
  library.free();
  FreeLibrary(library.module);
  return 0;
}

// cycles DLL MP3 CAPTURE N: N rounds of load, play until sound is captured,
// free, unload; thread and handle counts after each.
int Cycles(int, char **argv)
{
  DWORD size;
  const BYTE *mp3 = ReadOnlyFile(argv[3], &size);
  int rounds = atoi(argv[5]);
  if (!mp3)
    return 1;
  for (int round = 0; round < rounds; ++round) {
    DeleteFileA(argv[4]);
    AudioLibrary library;
    if (!LoadAudioLibrary(argv[2], &library))
      return 1;
    void *base = library.module;
    DWORD imageSize = ImageSize(library.module);
    if (!StartMusic(&library, mp3, size))
      return 1;
    bool captured = WaitForCapture(argv[4], 48000 * 4 / 4);
    DWORD all, inside;
    CountThreads(base, imageSize, &all, &inside);
    printf("round %d captured %d playing-threads %lu\n", round, captured ? 1 : 0, inside);
    BOOL freed = library.free();
    CountThreads(base, imageSize, &all, &inside);
    BOOL again = library.free();
    printf("round %d free %d threads-after-free %lu second-free %d\n", round, freed ? 1 : 0, inside, again ? 1 : 0);
    BOOL unloaded = FreeLibrary(library.module);
    MEMORY_BASIC_INFORMATION memory;
    VirtualQuery(base, &memory, sizeof memory);
    CountThreads(base, imageSize, &all, &inside);
    // The address range may stay reserved; what matters is that no image is mapped there.
    bool imageMapped = memory.State == MEM_COMMIT && memory.Type == MEM_IMAGE;
    printf("round %d unloaded %d module %d image %d threads %lu\n", round, unloaded ? 1 : 0,
           GetModuleHandleA("installer_audio.dll") != NULL, imageMapped ? 1 : 0, all);
  }
  return 0;
}

// Committed private memory of the process, region by region.
SIZE_T PrivateBytes(void)
{
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const BYTE *at = NULL; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = (const BYTE *)region.BaseAddress + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      total += region.RegionSize;
    if ((const BYTE *)region.BaseAddress + region.RegionSize < at)
      break;
  }
  return total;
}

// memory DLL MP3 CAPTURE: private memory that making the stream takes (a copy
// of the MP3, or its whole decoded sound, would show), and that it then plays.
int Memory(int, char **argv)
{
  DWORD size;
  const BYTE *mp3 = ReadOnlyFile(argv[3], &size);
  AudioLibrary library;
  if (!mp3 || !LoadAudioLibrary(argv[2], &library))
    return 1;
  // A first round loads the codec and makes the system's own allocations.
  if (!StartMusic(&library, mp3, size))
    return 1;
  library.free();
  printf("init %d\n", library.init(-1, 48000, 0, NULL, NULL) ? 1 : 0);
  // The system releases the first round's memory on threads of its own: wait
  // until the figure holds still before taking it.
  SIZE_T before = PrivateBytes();
  for (int settled = 0, tries = 0; settled < 5 && tries < 500; ++tries) {
    Sleep(10);
    SIZE_T now = PrivateBytes();
    settled = now == before ? settled + 1 : 0;
    before = now;
  }
  DWORD stream = library.streamCreateFile(TRUE, mp3, 0, size, BASS_SAMPLE_LOOP);
  SIZE_T after = PrivateBytes();
  DeleteFileA(argv[4]);
  printf("play %d\n", library.play(stream, TRUE) ? 1 : 0);
  printf("captured %d\n", WaitForCapture(argv[4], 48000 * 4) ? 1 : 0);
  library.free();
  FreeLibrary(library.module);
  printf("mp3 %lu stream-growth %ld\n", size, (long)(after - before));
  return 0;
}

// nodevice DLL MP3: the calls without an output device.
int NoDevice(int, char **argv)
{
  DWORD size;
  const BYTE *mp3 = ReadOnlyFile(argv[3], &size);
  AudioLibrary library;
  if (!mp3 || !LoadAudioLibrary(argv[2], &library))
    return 1;
  printf("free-before-init %d\n", library.free() ? 1 : 0);
  printf("init %d\n", library.init(-1, 48000, 0, NULL, NULL) ? 1 : 0);
  printf("stream %d\n", library.streamCreateFile(TRUE, mp3, 0, size, BASS_SAMPLE_LOOP) ? 1 : 0);
  printf("free %d\n", library.free() ? 1 : 0);
  printf("unloaded %d\n", FreeLibrary(library.module) ? 1 : 0);
  return 0;
}

// streams DLL FILE...: with the device ready, whether the library makes a
// stream of each file, from memory and by name.
int Streams(int argc, char **argv)
{
  AudioLibrary library;
  if (!LoadAudioLibrary(argv[2], &library))
    return 1;
  printf("init %d\n", library.init(-1, 48000, 0, NULL, NULL) ? 1 : 0);
  for (int i = 3; i < argc; ++i) {
    DWORD size = 0;
    const BYTE *bytes = ReadOnlyFile(argv[i], &size);
    DWORD fromMemory = library.streamCreateFile(TRUE, bytes, 0, size, BASS_SAMPLE_LOOP);
    library.free();
    library.init(-1, 48000, 0, NULL, NULL);
    DWORD fromFile = library.streamCreateFile(FALSE, argv[i], 0, 0, 0);
    library.free();
    library.init(-1, 48000, 0, NULL, NULL);
    printf("stream %s memory %d file %d\n", argv[i], fromMemory ? 1 : 0, fromFile ? 1 : 0);
  }
  library.free();
  FreeLibrary(library.module);
  return 0;
}

// A fault on any thread (say, one left running in an unloaded library) ends
// the probe at once with a line saying so, instead of a debugger waiting.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS *info)
{
  printf("crash %08lx at %p\n", info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The mode the first argument names; its exit status.
int RunMode(int argc, char **argv)
{
  if (argc >= 4 && !strcmp(argv[1], "decode"))
    return Decode(argc, argv);
  if (argc >= 3 && !strcmp(argv[1], "opens"))
    return Opens(argc, argv);
  if (argc == 6 && !strcmp(argv[1], "play"))
    return Play(argc, argv);
  if (argc == 6 && !strcmp(argv[1], "cycles"))
    return Cycles(argc, argv);
  if (argc == 5 && !strcmp(argv[1], "memory"))
    return Memory(argc, argv);
  if (argc == 4 && !strcmp(argv[1], "nodevice"))
    return NoDevice(argc, argv);
  if (argc >= 4 && !strcmp(argv[1], "streams"))
    return Streams(argc, argv);
  printf("usage: audio_probe decode|opens|play|cycles|memory|nodevice|streams ...\n");
  return 2;
}

} // namespace

int main(int argc, char **argv)
{
  setvbuf(stdout, NULL, _IONBF, 0);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(ReportCrash);
  int status = RunMode(argc, argv);
  // The last line: what remains of the probe's run is the process's exit,
  // with none of the audio library's code left mapped to take part in it.
  printf("end audio-library-loaded %d\n", GetModuleHandleA("installer_audio.dll") != NULL);
  return status;
}
