// The dialog's background music: an MP3 resource played in a loop, fading in,
// by the audio library that the program carries as a resource of its own. The
// library is written to a new temporary file, loaded from there and, at exit,
// shut down, unloaded and deleted. Any failure leaves the installer silent and
// otherwise unchanged.
//
// The temporary folder is the user's, and the installer may run elevated
// while the user's other programs do not: nothing another program can do to
// the folder may make the loader map bytes other than the resource's. The
// file is made under a new random name that must not exist (so no name or
// link planted there is followed) and is written through a handle that
// shares nothing; then it is held until the end by a handle that shares only
// reading (delete_at_process_end.cpp), and is loaded only if the file so held
// holds exactly the resource's bytes. The loader
// cannot open a file that a handle of ours may still write, so the writing
// handle is closed first; what another program does in that moment is what
// the check finds.
#include <windows.h>

#include <string.h>

#include "delete_at_process_end.h"
#include "load_resource_data.h"
#include "presentation.h"
#include "resource_ids.h"

// The loaded audio library; null while none is loaded. Non-null at exit means
// there is a library to shut down and a temporary file to delete.
static HMODULE g_audioLibrary;
// Full path of the audio library's temporary file; never cleared.
static WCHAR g_audioLibraryPath[MAX_PATH];
// The dialog whose timer will start the music; null once it has fired or been cancelled.
static HWND g_musicOwner;

// The temporary file's name: the prefix, 64 random bits in hexadecimal, the extension.
static const WCHAR kTempFileNameFormat[] = L"%s7zsfx%08lX%08lX.tmp";
// Characters the name adds to the folder's path, its terminating null included.
static const DWORD kTempFileNameLength = 5 + 16 + 4 + 1;
// New names tried when one is taken, before the music is given up.
static const int kTempFileNameAttempts = 8;
// Bytes compared at a time when the written file is checked.
static const DWORD kCheckChunkBytes = 4096;
// The audio library's default output device.
static const int kDefaultOutputDevice = -1;
// The music's own sample rate, asked of the output.
static const DWORD kOutputSampleRate = 48000;
// Stream flag: start over at the end.
static const DWORD kSampleLoop = 4;
// Channel attribute: the volume, 0.0 to 1.0.
static const DWORD kAttributeVolume = 2;
// Length of the fade-in from silence to full volume, in milliseconds.
static const DWORD kFadeInMilliseconds = 3000;
// The owner's timer that starts the music, and its delay (the shortest there
// is). The dialog's window carries the progress bar's drawing timer as well,
// under another id.
static const UINT_PTR kStartTimerId = 0x6D75;
static const UINT kStartDelayMilliseconds = USER_TIMER_MINIMUM;

typedef BOOL(WINAPI *BassInitFunction)(int device, DWORD frequency, DWORD flags, HWND window, const void *classId);
typedef DWORD(WINAPI *BassStreamCreateFileFunction)(BOOL fromMemory, const void *file, ULONGLONG offset,
                                                    ULONGLONG length, DWORD flags);
typedef BOOL(WINAPI *BassChannelSetAttributeFunction)(DWORD channel, DWORD attribute, float value);
typedef BOOL(WINAPI *BassChannelSlideAttributeFunction)(DWORD channel, DWORD attribute, float value,
                                                        DWORD milliseconds);
typedef BOOL(WINAPI *BassChannelPlayFunction)(DWORD channel, BOOL restart);
typedef BOOL(WINAPI *BassFreeFunction)(void);

typedef BOOLEAN(WINAPI *GenerateRandomFunction)(void *buffer, ULONG length);

typedef void (*AnyFunction)(void);

// GetProcAddress's type names no arguments; going through a plain function
// pointer type makes the conversion to the real signature explicit.
static AnyFunction FindAudioFunction(const char *name)
{
  return reinterpret_cast<AnyFunction>(GetProcAddress(g_audioLibrary, name));
}

// Random bits from the system's generator (RtlGenRandom, exported under this
// name). Resolved at run time, after the DLL search is narrowed: on Windows 7
// and later advapi32 forwards it to cryptbase, which is no KnownDLL, and a
// static import would load that from the installer's folder.
static int GenerateRandom(void *buffer, ULONG length)
{
  HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  if (!advapi)
    return 0;
  GenerateRandomFunction generate = reinterpret_cast<GenerateRandomFunction>(
      reinterpret_cast<AnyFunction>(GetProcAddress(advapi, "SystemFunction036")));
  return generate && generate(buffer, length);
}

// A file of a new name in the folder, made here and open for writing alone;
// the name is in g_audioLibraryPath. A name that exists, as a file or a link,
// is never opened: another name is tried.
static HANDLE CreateNewTemporaryFile(const WCHAR *folder)
{
  for (int attempt = 0; attempt < kTempFileNameAttempts; attempt++) {
    DWORD random[2];
    if (!GenerateRandom(random, sizeof random))
      return INVALID_HANDLE_VALUE;
    wsprintfW(g_audioLibraryPath, kTempFileNameFormat, folder, random[0], random[1]);
    HANDLE file = CreateFileW(g_audioLibraryPath, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file != INVALID_HANDLE_VALUE)
      return file;
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// 1 when the file held open holds exactly the resource's bytes.
static int HoldsResourceBytes(HANDLE held, const void *bytes, DWORD size)
{
  LARGE_INTEGER fileSize;
  if (!GetFileSizeEx(held, &fileSize) || fileSize.QuadPart != size)
    return 0;
  const BYTE *expected = static_cast<const BYTE *>(bytes);
  BYTE chunk[kCheckChunkBytes];
  for (DWORD at = 0; at < size;) {
    DWORD want = size - at < kCheckChunkBytes ? size - at : kCheckChunkBytes;
    DWORD got = 0;
    if (!ReadFile(held, chunk, want, &got, NULL) || got != want || memcmp(chunk, expected + at, want) != 0)
      return 0;
    at += want;
  }
  return 1;
}

// 1 when the library's image is in a new temporary file named by
// g_audioLibraryPath, checked, and held until it is deleted (DeleteAtProcessEnd).
static int WriteAudioLibraryToTemp(void)
{
  // Without the library's image there is nothing to write: make no file.
  DWORD size = 0;
  const void *bytes = LoadResourceData(IDR_AUDIO_LIBRARY, &size);
  if (!bytes)
    return 0;

  WCHAR tempFolder[MAX_PATH];
  // A result beyond the buffer means the path did not fit and nothing was
  // stored; the file's name must fit after it.
  DWORD folderLength = GetTempPathW(MAX_PATH, tempFolder);
  if (folderLength == 0 || folderLength + kTempFileNameLength > MAX_PATH)
    return 0;
  // A new name for every run, so installers running at once never share the file.
  HANDLE file = CreateNewTemporaryFile(tempFolder);
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  DWORD written = 0;
  // A full disk can report success with fewer bytes written; a truncated
  // image is a failed write.
  BOOL complete = WriteFile(file, bytes, size, &written, NULL) && written == size;
  CloseHandle(file);
  if (!complete) {
    DeleteFileW(g_audioLibraryPath);
    return 0;
  }
  // From here until it is deleted, the file can be read and nothing else.
  HANDLE held = DeleteAtProcessEnd(g_audioLibraryPath);
  if (held == INVALID_HANDLE_VALUE) {
    DeleteFileW(g_audioLibraryPath);
    return 0;
  }
  // Whatever another program did to the file or put at its name in the
  // moment between the two handles shows here; what is held is deleted as
  // ours would be (a link opened as itself is deleted as a link).
  if (!HoldsResourceBytes(held, bytes, size)) {
    DeleteTemporaryFileNow(g_audioLibraryPath);
    return 0;
  }
  return 1;
}

static void PlayBackgroundMusic(HWND owner)
{
  // The music is located first, so that without it no temporary file is made.
  DWORD musicSize = 0;
  const void *music = LoadResourceData(IDR_MUSIC, &musicSize);
  if (!music)
    return;

  // The file is held for deletion at the end before the load: a fault
  // anywhere must not leave it behind.
  if (!WriteAudioLibraryToTemp())
    return;
  // By full path, while the process's DLL search is restricted to the system
  // folder: the library's own imports then never come from the temporary folder.
  g_audioLibrary = LoadLibraryW(g_audioLibraryPath);
  if (!g_audioLibrary) {
    DeleteTemporaryFileNow(g_audioLibraryPath);
    return;
  }

  BassInitFunction init = reinterpret_cast<BassInitFunction>(FindAudioFunction("BASS_Init"));
  BassStreamCreateFileFunction createStream =
      reinterpret_cast<BassStreamCreateFileFunction>(FindAudioFunction("BASS_StreamCreateFile"));
  BassChannelSetAttributeFunction setAttribute =
      reinterpret_cast<BassChannelSetAttributeFunction>(FindAudioFunction("BASS_ChannelSetAttribute"));
  BassChannelSlideAttributeFunction slideAttribute =
      reinterpret_cast<BassChannelSlideAttributeFunction>(FindAudioFunction("BASS_ChannelSlideAttribute"));
  BassChannelPlayFunction play = reinterpret_cast<BassChannelPlayFunction>(FindAudioFunction("BASS_ChannelPlay"));
  // A library that lacks any of them is not called at all; it stays loaded
  // until the exit path unloads it with its file.
  if (!init || !createStream || !setAttribute || !slideAttribute || !play)
    return;

  if (!init(kDefaultOutputDevice, kOutputSampleRate, 0, owner, NULL))
    return;
  // The stream reads the resource's bytes in place; they live as long as the process.
  DWORD stream = createStream(TRUE, music, 0, musicSize, kSampleLoop);
  if (!stream)
    return;
  setAttribute(stream, kAttributeVolume, 0.0f);
  slideAttribute(stream, kAttributeVolume, 1.0f, kFadeInMilliseconds);
  play(stream, TRUE);
}

static void CALLBACK StartMusicTimerProc(HWND owner, UINT message, UINT_PTR timer, DWORD time)
{
  (void)message;
  (void)time;
  KillTimer(owner, timer);
  if (owner != g_musicOwner)
    return;
  g_musicOwner = NULL;
  // The dialog is drawn by now (a timer's message comes after every paint),
  // but under Wine what a thread draws may reach the screen only when the
  // thread next waits, and the start below keeps it busy for tens of
  // milliseconds. A wait that returns at once shows the dialog first.
  MsgWaitForMultipleObjects(0, NULL, FALSE, 0, QS_ALLINPUT);
  PlayBackgroundMusic(owner);
}

// The audio device, the library's file and its loading take tens of
// milliseconds; the dialog is shown and painted first. A timer's message is
// the last a message loop hands out, after the dialog's first paint.
void StartBackgroundMusic(HWND owner)
{
  g_musicOwner = owner;
  if (!SetTimer(owner, kStartTimerId, kStartDelayMilliseconds, StartMusicTimerProc)) {
    g_musicOwner = NULL;
    PlayBackgroundMusic(owner);
  }
}

void StopBackgroundMusic(void)
{
  // An exit before the music has started: it never starts.
  if (g_musicOwner) {
    KillTimer(g_musicOwner, kStartTimerId);
    g_musicOwner = NULL;
  }
  if (!g_audioLibrary)
    return;
  // Freed before unloaded (its threads must be gone), unloaded before the
  // file is deleted (a mapped image cannot be).
  BassFreeFunction freeAudio = reinterpret_cast<BassFreeFunction>(FindAudioFunction("BASS_Free"));
  if (freeAudio)
    freeAudio();
  FreeLibrary(g_audioLibrary);
  g_audioLibrary = NULL;
  DeleteTemporaryFileNow(g_audioLibraryPath);
}
