// The dialog's background music: an MP3 resource played in a loop, fading in,
// by the audio library that the program carries as a resource of its own. The
// library is written to a new temporary file, loaded from there and, at exit,
// shut down, unloaded and deleted. Any failure leaves the installer silent and
// otherwise unchanged.
#include <windows.h>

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

// Prefix of the temporary file's name (GetTempFileNameW keeps its first three characters).
static const WCHAR kTempFilePrefix[] = L"7zsfx";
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

typedef BOOL(WINAPI* BassInitFunction)(int device, DWORD frequency, DWORD flags, HWND window, const void* classId);
typedef DWORD(WINAPI* BassStreamCreateFileFunction)(BOOL fromMemory, const void* file, ULONGLONG offset,
                                                    ULONGLONG length, DWORD flags);
typedef BOOL(WINAPI* BassChannelSetAttributeFunction)(DWORD channel, DWORD attribute, float value);
typedef BOOL(WINAPI* BassChannelSlideAttributeFunction)(DWORD channel, DWORD attribute, float value,
                                                        DWORD milliseconds);
typedef BOOL(WINAPI* BassChannelPlayFunction)(DWORD channel, BOOL restart);
typedef BOOL(WINAPI* BassFreeFunction)(void);

typedef void (*AnyFunction)(void);

// GetProcAddress's type names no arguments; going through a plain function
// pointer type makes the conversion to the real signature explicit.
static AnyFunction FindAudioFunction(const char* name)
{
    return reinterpret_cast<AnyFunction>(GetProcAddress(g_audioLibrary, name));
}

// 1 when the library's image is in a new temporary file named by g_audioLibraryPath.
static int WriteAudioLibraryToTemp(void)
{
    // Without the library's image there is nothing to write: make no file.
    HRSRC resource = FindResourceW(NULL, MAKEINTRESOURCEW(IDR_AUDIO_LIBRARY), L"BIN");
    if (!resource)
        return 0;
    DWORD size = 0;
    const void* bytes = LoadResourceData(&size, resource);
    if (!bytes)
        return 0;

    WCHAR tempFolder[MAX_PATH];
    // A result beyond the buffer means the path did not fit and nothing was stored.
    DWORD folderLength = GetTempPathW(MAX_PATH, tempFolder);
    if (folderLength == 0 || folderLength >= MAX_PATH)
        return 0;
    // A new name for every run, so installers running at once never share the file.
    if (GetTempFileNameW(tempFolder, kTempFilePrefix, 0, g_audioLibraryPath) == 0)
        return 0;

    HANDLE file = CreateFileW(g_audioLibraryPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileW(g_audioLibraryPath);
        return 0;
    }
    DWORD written = 0;
    // A full disk can report success with fewer bytes written; a truncated
    // image is a failed write.
    BOOL complete = WriteFile(file, bytes, size, &written, NULL) && written == size;
    CloseHandle(file);
    if (!complete) {
        DeleteFileW(g_audioLibraryPath);
        return 0;
    }
    return 1;
}

static void PlayBackgroundMusic(HWND owner)
{
    // The music is located first, so that without it no temporary file is made.
    HRSRC resource = FindResourceW(NULL, MAKEINTRESOURCEW(IDR_MUSIC), L"BIN");
    if (!resource)
        return;
    DWORD musicSize = 0;
    const void* music = LoadResourceData(&musicSize, resource);
    if (!music)
        return;

    if (!WriteAudioLibraryToTemp())
        return;
    // Before the load: a fault anywhere must not leave the file behind.
    DeleteAtProcessEnd(g_audioLibraryPath);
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
