// The desktop shortcut to the patched game's launcher, made through the
// shell's own link object so that the file is in the platform's format.
#include "installer_app.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wchar.h>

#include "installer_shared.h"

static const WCHAR SHORTCUT_FILE_NAME[] = L"《苇岚钟》简体中文版.lnk";
// IPersistFile::Save's fRemember, a true value: the saved file becomes the link's current file.
enum { REMEMBER_SAVED_FILE = 2 };

// Desktop folder, backslash and link name into a MAX_PATH buffer; FALSE
// (nothing written) when the desktop's path leaves no room for them.
static BOOL GetShortcutPath(WCHAR *linkPath)
{
  LPITEMIDLIST desktop = NULL;
  if (FAILED(SHGetSpecialFolderLocation(NULL, CSIDL_DESKTOP, &desktop)))
    return FALSE;
  BOOL resolved = SHGetPathFromIDListW(desktop, linkPath);
  CoTaskMemFree(desktop);
  if (!resolved)
    return FALSE;
  size_t length = wcslen(linkPath);
  if (length + 1 + wcslen(SHORTCUT_FILE_NAME) + 1 > MAX_PATH)
    return FALSE;
  linkPath[length] = L'\\';
  wcscpy(linkPath + length + 1, SHORTCUT_FILE_NAME);
  return TRUE;
}

int CreateDesktopShortcut(void)
{
  WCHAR linkPath[MAX_PATH];
  if (!GetShortcutPath(linkPath))
    return 0;

  IShellLinkW *link = NULL;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void **)&link)))
    return 0;
  if (FAILED(link->SetPath(g_targetPath))) {
    link->Release();
    return 0;
  }
  IPersistFile *file = NULL;
  if (FAILED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
    link->Release();
    return 0;
  }
  HRESULT saved = file->Save(linkPath, REMEMBER_SAVED_FILE);
  file->Release();
  link->Release();
  return SUCCEEDED(saved) ? 1 : 0;
}
