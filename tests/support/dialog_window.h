// Finding another process's dialog windows, for the test drivers.
#pragma once

#include <windows.h>

struct DialogWindowSearch {
  DWORD process;
  HWND owner;
  HWND found;
};

static BOOL CALLBACK MatchDialogWindow(HWND window, LPARAM parameter)
{
  DialogWindowSearch *search = (DialogWindowSearch *)parameter;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  WCHAR className[32] = L"";
  GetClassNameW(window, className, 32);
  if (process == search->process && lstrcmpW(className, L"#32770") == 0 &&
      GetWindow(window, GW_OWNER) == search->owner && IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// The process's visible #32770 window with the given owner (NULL: the dialog
// itself, which has none), or NULL when there is none now.
static inline HWND FindDialogWindow(DWORD process, HWND owner)
{
  DialogWindowSearch search = {process, owner, NULL};
  EnumWindows(MatchDialogWindow, (LPARAM)&search);
  return search.found;
}
