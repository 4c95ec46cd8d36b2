// The installer's entry: the DLL search is narrowed before anything is loaded
// at run time and file virtualization is turned off before anything is
// written, then COM and the common controls, then the modal dialog.
#include <windows.h>
#include <objbase.h>

#include "../resources/resource_ids.h"
#include "installer_app.h"

typedef BOOL(WINAPI *SetDefaultDllDirectoriesProc)(DWORD directoryFlags);
typedef void(WINAPI *InitCommonControlsProc)(void);

// An installer is mostly started from a download folder, where anyone may
// have left a DLL named like a system one. Everything loaded from here on
// (the shell's and COM's helpers, the audio library's dependencies) comes
// from the system folder only. Resolved at run time: Windows 7 without
// KB2533623 lacks the call, and there at least the current folder is dropped.
static void RestrictDllSearchToSystemFolder(void)
{
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  SetDefaultDllDirectoriesProc setDefaultDllDirectories = NULL;
  if (kernel)
    setDefaultDllDirectories =
        (SetDefaultDllDirectoriesProc)(void (*)(void))GetProcAddress(kernel, "SetDefaultDllDirectories");
  if (setDefaultDllDirectories && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
    return;
  SetDllDirectoryW(L"");
}

// The common controls are loaded here, after the search is narrowed, not
// imported: the loader would bring in an imported library, and whatever it
// loads itself (the theme library), before the first instruction of ours,
// by the ordinary search that starts in the installer's folder. The
// manifest's dependency still makes the name resolve to version 6.
static void LoadCommonControls(void)
{
  HMODULE commonControls = LoadLibraryW(L"comctl32.dll");
  if (!commonControls)
    return;
  InitCommonControlsProc initCommonControls =
      (InitCommonControlsProc)(void (*)(void))GetProcAddress(commonControls, "InitCommonControls");
  if (initCommonControls)
    initCommonControls();
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previousInstance, PWSTR commandLine, int showCommand)
{
  (void)previousInstance;
  (void)commandLine;
  (void)showCommand;
  RestrictDllSearchToSystemFolder();
  TurnOffFileVirtualization();
  CoInitialize(NULL);
  LoadCommonControls();
  return (int)DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INSTALLER), NULL, InstallerDlgProc, 0);
}

// The process starts here rather than in a C runtime's start-up code, which
// would add its own sections and imports to the stub: the program has no
// constructors, no thread-local data and nothing to run at exit, and what it
// takes from msvcrt (malloc, _beginthreadex, the string functions) is set up
// by msvcrt itself when it loads.
extern "C" void WINAPI InstallerStartup(void)
{
  ExitProcess((UINT)wWinMain(GetModuleHandleW(NULL), NULL, GetCommandLineW(), SW_SHOWDEFAULT));
}
