// A dialog that hosts the presentation the way the installer's dialog does:
// the DLL search restricted to the system folder first, COM initialised, the
// music started last at WM_INITDIALOG, the picture painted on every WM_PAINT,
// the music stopped on the way out. Lets the presentation be tested before,
// and apart from, the installer's own dialog.
#include <windows.h>
#include <objbase.h>

#include "presentation.h"
#include "resource_ids.h"

static INT_PTR CALLBACK HarnessDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    switch (message) {
    case WM_INITDIALOG:
        StartBackgroundMusic(dialog);
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(dialog, &paint);
        PaintBackground(GetDlgItem(dialog, IDC_PICTURE));
        EndPaint(dialog, &paint);
        return FALSE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) {
            StopBackgroundMusic();
            EndDialog(dialog, 0);
        }
        return TRUE;
    case WM_CLOSE:
        StopBackgroundMusic();
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    CoInitialize(NULL);
    INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INSTALLER), NULL, HarnessDlgProc, 0);
    CoUninitialize();
    return (int)result;
}
