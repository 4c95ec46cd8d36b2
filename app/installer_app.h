// The installer dialog's routines and the state that only the dialog's thread
// touches. The globals shared with the worker live in installer_shared.h.
#pragma once

#include <windows.h>

enum InstallState { STATE_IDLE = 0, STATE_INSTALLING = 1, STATE_DONE = 2 };

// Where the install stands; only ExitInstaller asks whether it is running.
extern InstallState g_installState;
// The current or last worker's thread handle, NULL until the first install.
extern HANDLE g_workerThread;

INT_PTR CALLBACK InstallerDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void EnableInstallControls(HWND dialog, BOOL enable, const WCHAR *installText);

void ProposeTargetFolder(HWND dialog);
void BrowseForTargetFolder(HWND dialog);
BOOL StartInstall(HWND dialog);

BOOL HandleInstallResult(HWND dialog, UINT_PTR result, DWORD systemError);
BOOL HandlePackageSizeError(HWND dialog, UINT_PTR expectedSize);
BOOL ExitInstaller(HWND dialog);

int CreateDesktopShortcut(void);

// Turns UAC file virtualization off for this process; silent where it cannot.
void TurnOffFileVirtualization(void);

// A message box in the installer's manner: owned by the dialog, with its
// caption, brought to the foreground.
int ShowInstallerMessage(HWND dialog, const WCHAR *text, UINT buttonsAndIcon);

// The Install button's texts.
#define INSTALL_TEXT L"安装(&S)"
#define INSTALLING_TEXT L"安装中..."
#define INSTALL_DONE_TEXT L"安装完成"
