// The dialog procedure: initialization, painting, window drag and the
// dispatch of commands and of the worker's notifications.
#include "installer_app.h"

#include <commctrl.h>

#include "../resources/resource_ids.h"
#include "installer_shared.h"
#include "presentation.h"

// Where the install stands; zero (STATE_IDLE) at process start.
InstallState g_installState;
// The current or last worker's thread handle, NULL until the first install.
HANDLE g_workerThread;

// Whether the progress bar has a drawing due at its next frame.
static BOOL g_barDrawDue;
// The progress bar's own window procedure, behind the frame pacing. (Replaced
// through user32: the common controls' subclass calls would import comctl32
// before the entry has limited where DLLs are loaded from.)
static WNDPROC g_barProc;

// The bar's drawing timer, and the time between two drawings: one frame. The
// timer runs on the dialog's window, not the bar's: the bar's timers are the
// common controls' own (an animation may use any id there), and the dialog's
// are the installer's, each with an id of its own (the music's start is
// another). Its timer procedure takes it, so no window procedure sees it.
enum { BAR_DRAW_TIMER = 0x6261, BAR_FRAME_MS = 16 };

// The banner's face: Cyrillic text, antialiased, 16 pixels high.
static const WCHAR BANNER_FONT_FACE[] = L"Arial";
enum { BANNER_FONT_HEIGHT = 16 };

void EnableInstallControls(HWND dialog, BOOL enable, const WCHAR *installText)
{
  EnableWindow(GetDlgItem(dialog, IDC_BROWSE), enable);
  EnableWindow(GetDlgItem(dialog, IDC_SHORTCUT), enable);
  EnableWindow(GetDlgItem(dialog, IDOK), enable);
  SetDlgItemTextW(dialog, IDOK, installText);
  // Disabling the focused control leaves no focus at all, and keys then reach
  // the dialog as system keys: Esc and Tab would do nothing during the
  // install. Exit, always enabled, takes the focus instead.
  HWND focus = GetFocus();
  if (!enable && (!focus || !IsWindowEnabled(focus)))
    SendMessageW(dialog, WM_NEXTDLGCTL, (WPARAM)GetDlgItem(dialog, IDCANCEL), TRUE);
}

// The progress bar takes every position the worker posts at once (PBM_GETPOS
// answers it), but draws itself at most once a frame. Drawing on each change,
// as the bar does, costs the dialog's thread milliseconds under Wine, and the
// worker's next path display waits for that thread: on thousands of small
// files the bar would take more time than the unpacking.
static void CALLBACK DrawBarTimerProc(HWND dialog, UINT message, UINT_PTR timer, DWORD time)
{
  (void)message;
  (void)time;
  KillTimer(dialog, timer);
  g_barDrawDue = FALSE;
  InvalidateRect(g_progressBar, NULL, TRUE);
}

static LRESULT CALLBACK FramePacedBarProc(HWND bar, UINT message, WPARAM wParam, LPARAM lParam)
{
  if (message == PBM_SETPOS) {
    CallWindowProcW(g_barProc, bar, WM_SETREDRAW, FALSE, 0);
    LRESULT previous = CallWindowProcW(g_barProc, bar, message, wParam, lParam);
    CallWindowProcW(g_barProc, bar, WM_SETREDRAW, TRUE, 0);
    if (!g_barDrawDue && SetTimer(GetParent(bar), BAR_DRAW_TIMER, BAR_FRAME_MS, DrawBarTimerProc))
      g_barDrawDue = TRUE;
    else if (!g_barDrawDue)
      InvalidateRect(bar, NULL, TRUE);
    return previous;
  }
  return CallWindowProcW(g_barProc, bar, message, wParam, lParam);
}

static void InitializeDialog(HWND dialog)
{
  g_dialog = dialog;
  g_progressBar = GetDlgItem(dialog, IDC_PROGRESS);
  SendMessageW(g_progressBar, PBM_SETRANGE, 0, MAKELPARAM(0, PROGRESS_SCALE));
  g_barProc = (WNDPROC)SetWindowLongPtrW(g_progressBar, GWLP_WNDPROC, (LONG_PTR)FramePacedBarProc);
  ProposeTargetFolder(dialog);
  CheckDlgButton(dialog, IDC_SHORTCUT, BST_CHECKED);

  // Kept for the life of the process: the banner uses it until the end.
  HFONT bannerFont =
      CreateFontW(BANNER_FONT_HEIGHT, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, RUSSIAN_CHARSET, OUT_DEFAULT_PRECIS,
                  CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, BANNER_FONT_FACE);
  if (bannerFont)
    SendDlgItemMessageW(dialog, IDC_BANNER, WM_SETFONT, (WPARAM)bannerFont, TRUE);

  HICON icon = LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(IDI_APP));
  SendMessageW(dialog, WM_SETICON, ICON_SMALL, (LPARAM)icon);
  StartBackgroundMusic(dialog);
}

// The picture is drawn on every paint, whatever part of the dialog was invalid.
static void PaintDialog(HWND dialog)
{
  PAINTSTRUCT paint;
  BeginPaint(dialog, &paint);
  PaintBackground(GetDlgItem(dialog, IDC_PICTURE));
  EndPaint(dialog, &paint);
}

static BOOL HandleCommand(HWND dialog, WPARAM wParam)
{
  // Clicks, Enter and Esc come as BN_CLICKED (0); the path field's
  // notifications carry other codes.
  if (HIWORD(wParam) != 0)
    return FALSE;
  switch (LOWORD(wParam)) {
  case IDOK:
    return StartInstall(dialog);
  case IDCANCEL:
    return ExitInstaller(dialog);
  case IDC_BROWSE:
    BrowseForTargetFolder(dialog);
    return TRUE;
  default:
    return FALSE;
  }
}

INT_PTR CALLBACK InstallerDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
  switch (message) {
  case WM_INITDIALOG:
    InitializeDialog(dialog);
    return TRUE;
  case WM_PAINT:
    PaintDialog(dialog);
    return FALSE;
  case WM_LBUTTONDOWN:
    // A press on the dialog's surface (static controls let it through) moves
    // the window as a press on the caption bar would.
    PostMessageW(dialog, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return TRUE;
  case WM_COMMAND:
    return HandleCommand(dialog, wParam);
  case WM_CLOSE:
    // TRUE (install goes on) keeps the dialog manager from turning the close
    // into an IDCANCEL, which would ask a second time.
    return ExitInstaller(dialog);
  case WM_INSTALL_RESULT:
    return HandleInstallResult(dialog, wParam, (DWORD)lParam);
  case WM_PACKAGE_SIZE_ERROR:
    return HandlePackageSizeError(dialog, wParam);
  default:
    return FALSE;
  }
}
