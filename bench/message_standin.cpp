// A stand-in for the installer that sends only the messages the worker must
// send for each file: the path to the path field (SetDlgItemTextW, sent) and
// the position to the bar (PBM_SETPOS, posted). Nothing is unpacked or
// written, so the time per file is what those messages cost.
//
//   message_standin.exe INSTALLER.exe FILES dialog|plain [path|position]
//
// dialog: the installer's own dialog template, with its manifest's common
//         controls, shown as the installer shows it (without the picture);
// plain:  windows that only take the texts and positions.
// path or position: send only that one of the two messages.
// Prints "FILES files: SECONDS s, MICROSECONDS us per file".
#include <windows.h>
#include <commctrl.h>
#include <process.h>
#include <stdio.h>
#include <wchar.h>

#include "../resources/resource_ids.h"

// What the worker stand-in sends to, set before it starts.
static HWND g_window, g_pathField, g_bar;
// Files to announce.
static int g_files;
// Which of the two messages are sent.
static bool g_sendPath = true, g_sendPosition = true;
// Message posted to g_window when the stand-in has sent everything.
static const UINT WM_STANDIN_DONE = WM_APP + 1;

static unsigned __stdcall SendAll(void *)
{
  WCHAR path[MAX_PATH];
  for (int i = 0; i < g_files; i++) {
    _snwprintf(path, MAX_PATH, L"C:\\Games\\Pernoctalium\\data\\script\\ch%02d\\text%04d.txt", i % 40, i);
    if (g_sendPath)
      SetWindowTextW(g_pathField, path);
    if (g_sendPosition)
      PostMessageW(g_bar, PBM_SETPOS, (WPARAM)((i + 1) * 1024LL / g_files), 0);
  }
  PostMessageW(g_window, WM_STANDIN_DONE, 0, 0);
  return 0;
}

static INT_PTR CALLBACK StandInDialogProc(HWND dialog, UINT message, WPARAM, LPARAM)
{
  if (message == WM_INITDIALOG) {
    SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 1024));
    return TRUE;
  }
  return FALSE;
}

static bool CreateInstallerDialog(const WCHAR *installer)
{
  // The installer's manifest asks for the common controls it is shown with.
  ACTCTXW context = {};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = installer;
  context.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE activation = CreateActCtxW(&context);
  ULONG_PTR cookie = 0;
  if (activation == INVALID_HANDLE_VALUE || !ActivateActCtx(activation, &cookie))
    return false;
  InitCommonControls();
  HMODULE image = LoadLibraryExW(installer, NULL, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC found = image ? FindResourceW(image, MAKEINTRESOURCEW(IDD_INSTALLER), RT_DIALOG) : NULL;
  HGLOBAL loaded = found ? LoadResource(image, found) : NULL;
  if (!loaded)
    return false;
  g_window = CreateDialogIndirectParamW(GetModuleHandleW(NULL), (LPCDLGTEMPLATEW)LockResource(loaded), NULL,
                                        StandInDialogProc, 0);
  if (!g_window)
    return false;
  ShowWindow(g_window, SW_SHOW);
  g_pathField = GetDlgItem(g_window, IDC_PATH);
  g_bar = GetDlgItem(g_window, IDC_PROGRESS);
  return g_pathField && g_bar;
}

static bool CreatePlainWindows(void)
{
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(NULL);
  windowClass.lpszClassName = L"StandInPlain";
  RegisterClassW(&windowClass);
  g_window = CreateWindowExW(0, L"StandInPlain", L"", WS_OVERLAPPEDWINDOW, 0, 0, 600, 100, NULL, NULL, NULL, NULL);
  g_pathField = CreateWindowExW(0, L"StandInPlain", L"", WS_CHILD, 0, 0, 500, 20, g_window, NULL, NULL, NULL);
  g_bar = CreateWindowExW(0, L"StandInPlain", L"", WS_CHILD, 0, 30, 500, 20, g_window, NULL, NULL, NULL);
  return g_window && g_pathField && g_bar;
}

int wmain(int argc, WCHAR **argv)
{
  if (argc != 4 && argc != 5)
    return 2;
  if (argc == 5) {
    g_sendPath = !wcscmp(argv[4], L"path");
    g_sendPosition = !g_sendPath;
  }
  g_files = _wtoi(argv[2]);
  bool dialog = !wcscmp(argv[3], L"dialog");
  if (g_files <= 0 || !(dialog ? CreateInstallerDialog(argv[1]) : CreatePlainWindows()))
    return 3;
  // Let the dialog be drawn once before the clock starts, as the installer's is.
  MSG message;
  while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE))
    DispatchMessageW(&message);

  LARGE_INTEGER frequency, started, ended;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&started);
  HANDLE sender = (HANDLE)_beginthreadex(NULL, 0, SendAll, NULL, 0, NULL);
  if (!sender)
    return 4;
  while (GetMessageW(&message, NULL, 0, 0) > 0) {
    if (message.message == WM_STANDIN_DONE)
      break;
    if (!dialog || !IsDialogMessageW(g_window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  QueryPerformanceCounter(&ended);
  WaitForSingleObject(sender, INFINITE);
  double seconds = (double)(ended.QuadPart - started.QuadPart) / (double)frequency.QuadPart;
  printf("%d files: %.3f s, %.0f us per file\n", g_files, seconds, seconds * 1e6 / g_files);
  return 0;
}
