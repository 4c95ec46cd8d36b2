// The target folder: the proposal at start, the folder picker, and the tests
// made when Install is pressed before the worker is started.
#include "installer_app.h"

#include <process.h>
#include <shlobj.h>

#include "../resources/resource_ids.h"
#include "installer_shared.h"
#include "worker_gate.h"

// The game's registry entry, in the 32-bit view: the title as the game's own
// installer writes it (its Shift-JIS bytes read as GBK) and as Unicode.
static const WCHAR GAME_KEY_AS_GBK[] = L"SOFTWARE\\ZELKOVANTIS\\偸偐傠傔傂偡側";
static const WCHAR GAME_KEY_UNICODE[] = L"SOFTWARE\\ZELKOVANTIS\\ぬかろめひすな";
static const WCHAR GAME_FOLDER_VALUE[] = L"exe_dir";
// Present in every copy of the game's folder; only its existence counts.
static const WCHAR GAME_MARKER_FILE[] = L"nukarome.ico";

static const WCHAR BROWSE_TITLE[] = L"请选择安装汉化补丁的目标位置：";
static const WCHAR NOT_A_FOLDER_FORMAT[] = L"解压路径无效，请更改路径\n%X [%s]";
static const WCHAR NO_MARKER_FORMAT[] = L"补丁安装路径选择错误，请重新选择\n%X [%s%s]";
static const WCHAR NO_WORKER_TEXT[] = L"创建解压线程失败";

// The path field holds at most this many units, terminator included.
enum { FOLDER_TEXT_UNITS = TARGET_FOLDER_MAX_UNITS + 1 };
// The registry value is offered this many bytes; the buffer has one unit
// more, so a value that fills them can still take its backslash.
enum { GAME_FOLDER_VALUE_BYTES = MAX_PATH * sizeof(WCHAR) };
// wsprintfW writes at most 1024 units.
enum { MESSAGE_UNITS = 1024 };

static BOOL IsExistingFolder(const WCHAR *path)
{
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The game's folder from an opened key into the path field, when it names an
// existing folder. The value's type is not looked at: its bytes are taken as
// UTF-16 text as they are.
static void ProposeFolderFromKey(HWND dialog, HKEY key)
{
  WCHAR folder[FOLDER_TEXT_UNITS] = {0};
  DWORD bytes = GAME_FOLDER_VALUE_BYTES;
  if (RegQueryValueExW(key, GAME_FOLDER_VALUE, NULL, NULL, (BYTE *)folder, &bytes) != ERROR_SUCCESS)
    return;
  // Units before the terminator that a value stored the usual way ends with.
  int length = (int)(bytes / sizeof(WCHAR)) - 1;
  if (length <= 0)
    return;
  if (folder[length - 1] != L'\\') {
    folder[length] = L'\\';
    folder[length + 1] = 0;
  }
  if (IsExistingFolder(folder))
    SetDlgItemTextW(dialog, IDC_PATH, folder);
}

void ProposeTargetFolder(HWND dialog)
{
  WCHAR ownPath[MAX_PATH] = {0};
  DWORD length = GetModuleFileNameW(NULL, ownPath, MAX_PATH);
  if (length >= MAX_PATH)
    length = MAX_PATH - 1;
  ownPath[length] = 0;
  WCHAR *lastBackslash = wcsrchr(ownPath, L'\\');
  if (lastBackslash)
    lastBackslash[1] = 0;
  SetDlgItemTextW(dialog, IDC_PATH, ownPath);

  // Read access in the 32-bit view, where a 32-bit game installer writes.
  const REGSAM access = KEY_QUERY_VALUE | KEY_WOW64_32KEY;
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, GAME_KEY_AS_GBK, 0, access, &key) != ERROR_SUCCESS &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, GAME_KEY_UNICODE, 0, access, &key) != ERROR_SUCCESS)
    return;
  ProposeFolderFromKey(dialog, key);
  RegCloseKey(key);
}

void BrowseForTargetFolder(HWND dialog)
{
  WCHAR displayName[MAX_PATH];
  BROWSEINFOW info = {};
  info.hwndOwner = dialog;
  info.pidlRoot = NULL;
  info.pszDisplayName = displayName;
  info.lpszTitle = BROWSE_TITLE;
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  LPITEMIDLIST chosen = SHBrowseForFolderW(&info);
  if (!chosen)
    return;

  WCHAR folder[FOLDER_TEXT_UNITS] = {0};
  if (SHGetPathFromIDListW(chosen, folder)) {
    size_t length = wcslen(folder);
    if (length > 0 && length < FOLDER_TEXT_UNITS - 1 && folder[length - 1] != L'\\') {
      folder[length] = L'\\';
      folder[length + 1] = 0;
    }
    SetDlgItemTextW(dialog, IDC_PATH, folder);
  }

  IMalloc *shellAllocator = NULL;
  if (SUCCEEDED(SHGetMalloc(&shellAllocator))) {
    shellAllocator->Free(chosen);
    shellAllocator->Release();
  }
}

// The folder in the full form the file system resolves it to: "/" as a backslash,
// doubled separators and "." folded, a relative folder put below the current
// folder, which is where the worker's writes land. Files and shortcut then
// name one place. A full form that would not fit keeps the folder as typed;
// the worker's writes resolve it the same way.
static void UseFullTargetFolder(void)
{
  WCHAR full[TARGET_PATH_UNITS];
  DWORD length = GetFullPathNameW(g_targetPath, TARGET_PATH_UNITS, full, NULL);
  if (length == 0 || length >= TARGET_FOLDER_MAX_UNITS)
    return;
  if (full[length - 1] != L'\\') {
    full[length] = L'\\';
    full[length + 1] = 0;
  }
  wcscpy(g_targetPath, full);
}

BOOL StartInstall(HWND dialog)
{
  WCHAR message[MESSAGE_UNITS];
  GetDlgItemTextW(dialog, IDC_PATH, g_targetPath, FOLDER_TEXT_UNITS);
  DWORD attributes = GetFileAttributesW(g_targetPath);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    wsprintfW(message, NOT_A_FOLDER_FORMAT, attributes, g_targetPath);
    ShowInstallerMessage(g_dialog, message, MB_OK | MB_ICONERROR);
    return TRUE;
  }

  // The folder text already ends in a backslash: nothing goes in between.
  WCHAR marker[FOLDER_TEXT_UNITS + ARRAYSIZE(GAME_MARKER_FILE)];
  wsprintfW(marker, L"%s%s", g_targetPath, GAME_MARKER_FILE);
  if (GetFileAttributesW(marker) == INVALID_FILE_ATTRIBUTES) {
    wsprintfW(message, NO_MARKER_FORMAT, attributes, g_targetPath, GAME_MARKER_FILE);
    ShowInstallerMessage(g_dialog, message, MB_OK | MB_ICONERROR);
    return TRUE;
  }

  UseFullTargetFolder();
  EnableInstallControls(dialog, FALSE, INSTALLING_TEXT);
  g_installState = STATE_INSTALLING;
  // The last worker ended with a failure; its handle is no longer needed.
  if (g_workerThread)
    CloseHandle(g_workerThread);
  WorkerGate_Reset();
  unsigned threadId = 0;
  g_workerThread = (HANDLE)_beginthreadex(NULL, 0, ExtractThreadProc, NULL, 0, &threadId);
  if (g_workerThread)
    return TRUE;

  ShowInstallerMessage(g_dialog, NO_WORKER_TEXT, MB_OK | MB_ICONERROR);
  return ExitInstaller(dialog);
}
