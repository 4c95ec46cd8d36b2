// What happens when an install ends (success, failure, wrong package size)
// and the one way the installer ends, with the stop question during an install.
#include "installer_app.h"

#include <commctrl.h>
#include <wchar.h>

#include "../resources/resource_ids.h"
#include "installer_shared.h"
#include "presentation.h"
#include "worker_gate.h"

// The patched game's launcher, which the patch puts in the target folder.
static const WCHAR LAUNCHER_NAME[] = L"PernoctaliumCHS.exe";

static const WCHAR SUCCESS_WITH_SHORTCUT_TEXT[] = L"汉化补丁安装成功！\r\n桌面上已创建了进入汉化版游戏的快捷方式";
static const WCHAR SUCCESS_WITHOUT_SHORTCUT_TEXT[] =
    L"汉化补丁安装成功！\r\n汉化版的启动程序是其中的 PernoctaliumCHS.exe";
static const WCHAR FAILURE_FORMAT[] = L"汉化补丁安装出错: %d,%d\n\n请检查以下可能出现的问题:\n"
                                      L"1.汉化补丁安装包是否完整,是否被篡改过,可检验一下文件大小和MD5\n"
                                      L"2.汉化补丁安装的目标位置是否无法写入,是否有足够的剩余空间\n"
                                      L"3.汉化补丁安装程序可能需要以管理员权限来运行";
static const WCHAR SIZE_ERROR_FORMAT[] = L"汉化补丁安装包体积有误, 完整大小是 %d 字节\n";
static const WCHAR STOP_QUESTION_TEXT[] = L"是否停止并退出汉化补丁安装？\n（部分汉化补丁文件可能安装不完整）";

// wsprintfW writes at most 1024 units.
enum { MESSAGE_UNITS = 1024 };
// How long Exit lets the worker take to reach its next gate before it asks
// anyway. The gates are milliseconds apart, so the question nearly always
// finds the worker parked, and a long stretch (a block's last filter pass)
// cannot hold the question back.
enum { PAUSE_GRACE_MS = 30 };
// How long a stopped worker may take to end before the dialog leaves the
// screen to wait for it out of sight.
enum { STOP_GRACE_MS = 50 };

static BOOL HandleSuccess(HWND dialog)
{
  g_installState = STATE_DONE;
  // Browse, the check box and Install stay disabled: only Exit remains.
  SetDlgItemTextW(dialog, IDOK, INSTALL_DONE_TEXT);

  BOOL shortcutMade = FALSE;
  if (IsDlgButtonChecked(dialog, IDC_SHORTCUT) == BST_CHECKED &&
      g_targetDirLength + ARRAYSIZE(LAUNCHER_NAME) <= TARGET_PATH_UNITS) {
    wmemcpy(g_targetPath + g_targetDirLength, LAUNCHER_NAME, ARRAYSIZE(LAUNCHER_NAME));
    shortcutMade = CreateDesktopShortcut() != 0;
  }
  ShowInstallerMessage(dialog, shortcutMade ? SUCCESS_WITH_SHORTCUT_TEXT : SUCCESS_WITHOUT_SHORTCUT_TEXT,
                       MB_OK | MB_ICONINFORMATION);
  return TRUE;
}

static BOOL HandleFailure(HWND dialog, UINT_PTR result, DWORD systemError)
{
  WCHAR message[MESSAGE_UNITS];
  wsprintfW(message, FAILURE_FORMAT, (int)result, (int)systemError);
  // While the box is open the dialog shows what the worker left.
  ShowInstallerMessage(dialog, message, MB_OK | MB_ICONERROR);

  EnableInstallControls(dialog, TRUE, INSTALL_TEXT);
  // The install left the focus on Exit; Enter must mean Install again, as it
  // did before the first Install, not end the installer.
  SendMessageW(dialog, WM_NEXTDLGCTL, (WPARAM)GetDlgItem(dialog, IDOK), TRUE);
  if (g_targetDirLength < TARGET_PATH_UNITS)
    g_targetPath[g_targetDirLength] = 0;
  SetDlgItemTextW(dialog, IDC_PATH, g_targetPath);
  // Posted, so that it lands after every position the worker posted before.
  PostMessageW(g_progressBar, PBM_SETPOS, 0, 0);
  g_installState = STATE_IDLE;
  return TRUE;
}

BOOL HandleInstallResult(HWND dialog, UINT_PTR result, DWORD systemError)
{
  if (result == 0)
    return HandleSuccess(dialog);
  return HandleFailure(dialog, result, systemError);
}

BOOL HandlePackageSizeError(HWND dialog, UINT_PTR expectedSize)
{
  WCHAR message[MESSAGE_UNITS];
  wsprintfW(message, SIZE_ERROR_FORMAT, (int)expectedSize);
  ShowInstallerMessage(dialog, message, MB_OK | MB_ICONERROR);

  // The notification was the worker's last act, so it is ending. Waiting
  // through the gate's stop rather than on the bare handle: a stop question
  // open beneath this box may hold the gate paused, and a stopped gate lets
  // a parked worker go; messages it sends meanwhile are carried out.
  if (g_workerThread)
    WorkerGate_Stop(g_workerThread, INFINITE);
  g_installState = STATE_IDLE;
  ExitInstaller(dialog);
  return TRUE;
}

BOOL ExitInstaller(HWND dialog)
{
  if (g_workerThread) {
    // The worker parks at its next gate (or has ended), normally before
    // anything is asked; one still on its way parks while the question is open.
    WorkerGate_Pause(g_workerThread, PAUSE_GRACE_MS);
    if (g_installState == STATE_INSTALLING) {
      int answer = ShowInstallerMessage(dialog, STOP_QUESTION_TEXT, MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION);
      // The box ran the message loop: a notification posted before the pause
      // may have been handled meanwhile, and a size error has even ended the
      // installer, closing and clearing the handle. What is done now applies
      // to whatever worker is left.
      if (answer == IDNO) {
        if (g_workerThread)
          WorkerGate_Resume();
        return TRUE;
      }
    }
    if (g_workerThread) {
      // The answer is to end: a worker still between two gates ends at the
      // next one while the window, already gone, waits for it.
      if (!WorkerGate_Stop(g_workerThread, STOP_GRACE_MS)) {
        ShowWindow(dialog, SW_HIDE);
        WorkerGate_Stop(g_workerThread, INFINITE);
      }
      CloseHandle(g_workerThread);
      g_workerThread = NULL;
    }
  }
  StopBackgroundMusic();
  EndDialog(dialog, 0);
  return FALSE;
}
