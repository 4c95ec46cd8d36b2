// planting_driver INSTALLER.exe CURRENT_FOLDER TARGET_FOLDER
// planting_driver --load NAME.dll
//
// Runs the installer through everything that loads code: the dialog with its
// picture and music, the shell's folder picker (cancelled), an install into
// TARGET_FOLDER with the desktop shortcut, and Exit. The installer starts in
// CURRENT_FOLDER. Prints one line per step; the exit code is 0 when every
// step was seen. With --load it loads one DLL by name with the loader's
// ordinary search, as a program without the installer's guard would.
#include <windows.h>
#include <stdio.h>

#include "../../resources/resource_ids.h"
#include "../support/dialog_window.h"

enum { STEP_TIMEOUT_MS = 60000, POLL_MS = 20, MESSAGE_BOX_TEXT_ID = 0xFFFF };

// The process's visible #32770 window with the given owner (NULL: the dialog itself).
static HWND WaitForDialogWindow(DWORD process, HWND owner)
{
  for (DWORD waited = 0; waited < STEP_TIMEOUT_MS; waited += POLL_MS) {
    HWND found = FindDialogWindow(process, owner);
    if (found)
      return found;
    Sleep(POLL_MS);
  }
  return NULL;
}

static BOOL WaitForWindowGone(HWND window)
{
  for (DWORD waited = 0; waited < STEP_TIMEOUT_MS; waited += POLL_MS) {
    if (!IsWindow(window))
      return TRUE;
    Sleep(POLL_MS);
  }
  return FALSE;
}

static void PrintUtf8(const char *label, const WCHAR *text)
{
  char utf8[2048];
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  for (char *c = utf8; *c; c++)
    if (*c == '\r' || *c == '\n')
      *c = ' ';
  printf("%s %s\n", label, utf8);
  fflush(stdout);
}

static int Fail(const char *step)
{
  printf("failed: %s\n", step);
  fflush(stdout);
  return 1;
}

int wmain(int argc, WCHAR **argv)
{
  if (argc == 3 && lstrcmpW(argv[1], L"--load") == 0) {
    HMODULE module = LoadLibraryW(argv[2]);
    printf("loaded %d\n", module != NULL);
    return 0;
  }
  if (argc != 4)
    return Fail("usage: planting_driver INSTALLER.exe CURRENT_FOLDER TARGET_FOLDER");
  WCHAR commandLine[MAX_PATH + 4];
  wsprintfW(commandLine, L"\"%s\"", argv[1]);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], commandLine, NULL, NULL, FALSE, 0, NULL, argv[2], &startup, &process))
    return Fail("start");

  HWND dialog = WaitForDialogWindow(process.dwProcessId, NULL);
  if (!dialog)
    return Fail("dialog");
  printf("dialog\n");

  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_BROWSE, BN_CLICKED), 0);
  HWND picker = WaitForDialogWindow(process.dwProcessId, dialog);
  if (!picker)
    return Fail("folder picker");
  PostMessageW(picker, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  if (!WaitForWindowGone(picker))
    return Fail("folder picker closed");
  printf("folder picker\n");

  // The path field is read-only for the user, not for WM_SETTEXT.
  SendMessageW(GetDlgItem(dialog, IDC_PATH), WM_SETTEXT, 0, (LPARAM)argv[3]);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  HWND box = WaitForDialogWindow(process.dwProcessId, dialog);
  if (!box)
    return Fail("outcome box");
  WCHAR text[1024] = L"";
  GetDlgItemTextW(box, MESSAGE_BOX_TEXT_ID, text, 1024);
  PrintUtf8("outcome", text);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  if (!WaitForWindowGone(box))
    return Fail("outcome box closed");

  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  if (WaitForSingleObject(process.hProcess, STEP_TIMEOUT_MS) != WAIT_OBJECT_0)
    return Fail("exit");
  DWORD exitCode = 0xDEADBEEF;
  GetExitCodeProcess(process.hProcess, &exitCode);
  printf("exit %lu\n", exitCode);
  return 0;
}
