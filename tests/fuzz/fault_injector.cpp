// Makes a running installer fault as a fault in its worker would, to see
// what it leaves behind; the installer itself is the release build.
//
//   fault_injector INSTALLER.exe
//
// Starts the installer, waits for its dialog and for its temporary audio
// library, then starts a thread in it at address 0: the thread faults at its
// first instruction and nothing handles the fault. Waits for the process to
// end (ending it if a crash dialog keeps it) and prints, one per line:
//   library <file name>     the temporary library seen before the fault
//   ended <exit code>       or   killed <exit code>
#include <windows.h>
#include <stdio.h>

// How long the dialog and the library may take to appear, in milliseconds.
static const DWORD APPEAR_MS = 60000;
// How long the faulted installer may take to end before it is ended.
static const DWORD END_MS = 60000;
// Pause between two looks, in milliseconds.
static const DWORD POLL_MS = 10;

// The process whose dialog is looked for, and the dialog found.
static DWORD g_processId;
static HWND g_dialog;

static BOOL CALLBACK FindDialog(HWND window, LPARAM)
{
  DWORD owner = 0;
  WCHAR name[16];
  GetWindowThreadProcessId(window, &owner);
  if (owner == g_processId && IsWindowVisible(window) && GetClassNameW(window, name, 16) && !lstrcmpW(name, L"#32770"))
    g_dialog = window;
  return g_dialog == NULL;
}

static BOOL FindLibrary(WCHAR *name)
{
  WCHAR pattern[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, pattern);
  if (length == 0 || length + 10 >= MAX_PATH)
    return FALSE;
  lstrcatW(pattern, L"7zs*.tmp");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE)
    return FALSE;
  FindClose(search);
  lstrcpyW(name, found.cFileName);
  return TRUE;
}

int wmain(int argc, WCHAR **argv)
{
  if (argc != 2)
    return 2;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  if (!CreateProcessW(argv[1], NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
    return 3;
  g_processId = child.dwProcessId;
  WCHAR library[MAX_PATH] = L"";
  for (DWORD waited = 0; waited < APPEAR_MS && (!g_dialog || !library[0]); waited += POLL_MS) {
    if (!g_dialog)
      EnumWindows(FindDialog, 0);
    if (!library[0])
      FindLibrary(library);
    Sleep(POLL_MS);
  }
  printf("library %ls\n", library[0] ? library : L"-");
  fflush(stdout);

  HANDLE faulting = CreateRemoteThread(child.hProcess, NULL, 0, (LPTHREAD_START_ROUTINE)NULL, NULL, 0, NULL);
  if (faulting)
    CloseHandle(faulting);
  BOOL ended = WaitForSingleObject(child.hProcess, END_MS) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(child.hProcess, 0xDEAD);
    WaitForSingleObject(child.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  printf("%s %lu\n", ended ? "ended" : "killed", code);
  return faulting ? 0 : 4;
}
