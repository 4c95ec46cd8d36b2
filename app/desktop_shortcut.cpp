// The desktop shortcut to the patched game's launcher, made through the
// shell's own link object so that the file is in the platform's format.
#include "installer_app.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wchar.h>

#include "installer_limits.h"
#include "installer_shared.h"

static const WCHAR SHORTCUT_FILE_NAME[] = L"《苇岚钟》简体中文版.lnk";
// The prefix that hands a path to the file system as it stands, past MAX_PATH;
// a shell link's target cannot carry it.
static const WCHAR LONG_PATH_PREFIX[] = L"\\\\?\\";
static const WCHAR LONG_UNC_PREFIX[] = L"\\\\?\\UNC\\";
// A share's path, and a device's, which the long-path prefix does not take.
static const WCHAR UNC_PREFIX[] = L"\\\\";
static const WCHAR DEVICE_PREFIX[] = L"\\\\.\\";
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

static BOOL StartsWith(const WCHAR *text, const WCHAR *prefix)
{
  return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

// A full path into the form a shell link stores: a drive or a share without
// the long-path prefix. FALSE when it does not fit in units.
static BOOL ToLinkForm(const WCHAR *full, WCHAR *out, size_t units)
{
  const WCHAR *rest = full;
  const WCHAR *lead = L"";
  if (StartsWith(full, LONG_UNC_PREFIX)) {
    rest = full + wcslen(LONG_UNC_PREFIX);
    lead = UNC_PREFIX;
  } else if (StartsWith(full, LONG_PATH_PREFIX)) {
    // Only a drive's path has a plain form; a volume's keeps the prefix.
    const WCHAR *drive = full + wcslen(LONG_PATH_PREFIX);
    if (drive[0] && drive[1] == L':')
      rest = drive;
  }
  if (wcslen(lead) + wcslen(rest) + 1 > units)
    return FALSE;
  wcscpy(out, lead);
  wcscat(out, rest);
  return TRUE;
}

// A full path with the long-path prefix, so that the file system takes it
// whole however long it is.
static BOOL ToLongForm(const WCHAR *full, WCHAR *out, size_t units)
{
  const WCHAR *lead = LONG_PATH_PREFIX;
  const WCHAR *rest = full;
  if (StartsWith(full, LONG_PATH_PREFIX) || StartsWith(full, DEVICE_PREFIX))
    lead = L"";
  else if (StartsWith(full, UNC_PREFIX)) {
    lead = LONG_UNC_PREFIX;
    rest = full + wcslen(UNC_PREFIX);
  }
  if (wcslen(lead) + wcslen(rest) + 1 > units)
    return FALSE;
  wcscpy(out, lead);
  wcscat(out, rest);
  return TRUE;
}

// The launcher the worker wrote at g_targetPath, as a shell link can name
// it: the full path (a relative folder resolves against the current folder,
// as the worker's writes did), within MAX_PATH, or else its short form.
// FALSE when neither fits or the launcher is not there: a link must not
// point at nothing.
static BOOL GetLauncherLinkTarget(WCHAR *target)
{
  WCHAR full[TARGET_PATH_UNITS], longForm[TARGET_PATH_UNITS], shortForm[TARGET_PATH_UNITS];
  DWORD length = GetFullPathNameW(g_targetPath, TARGET_PATH_UNITS, full, NULL);
  if (length == 0 || length >= TARGET_PATH_UNITS)
    return FALSE;
  if (!ToLinkForm(full, target, MAX_PATH)) {
    if (!ToLongForm(full, longForm, TARGET_PATH_UNITS))
      return FALSE;
    length = GetShortPathNameW(longForm, shortForm, TARGET_PATH_UNITS);
    if (length == 0 || length >= TARGET_PATH_UNITS || !ToLinkForm(shortForm, target, MAX_PATH))
      return FALSE;
  }
  DWORD attributes = GetFileAttributesW(target);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int CreateDesktopShortcut(void)
{
  WCHAR linkPath[MAX_PATH], target[MAX_PATH];
  if (!GetShortcutPath(linkPath) || !GetLauncherLinkTarget(target))
    return 0;

  IShellLinkW *link = NULL;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void **)&link)))
    return 0;
  if (FAILED(link->SetPath(target))) {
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
