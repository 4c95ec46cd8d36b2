// What the dialog and the extraction worker share: the globals that change
// hands by order (no locks), and the worker's notifications to the dialog.
#pragma once

#include <windows.h>

#include "installer_limits.h"

// wParam: result code (SRes, 0 = success); lParam: system error code.
#define WM_INSTALL_RESULT (WM_USER + 1)
// wParam: the installer file's expected length in bytes.
#define WM_PACKAGE_SIZE_ERROR (WM_USER + 2)

// Target folder ending in a backslash; the worker builds each item's path after it.
extern WCHAR g_targetPath[TARGET_PATH_UNITS];
// Length of the folder in g_targetPath, set by the worker at its start.
extern size_t g_targetDirLength;
// The dialog, written once at WM_INITDIALOG and read by the worker.
extern HWND g_dialog;
// The dialog's progress bar, written once at WM_INITDIALOG.
extern HWND g_progressBar;

unsigned __stdcall ExtractThreadProc(void *parameter);
