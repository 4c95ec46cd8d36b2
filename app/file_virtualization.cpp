// File virtualization off for the installer's own process. A 32-bit
// interactive program whose manifest names no execution level runs, when not
// elevated, with virtualization on: a write the user may not make under
// Program Files "succeeds" but lands in %LOCALAPPDATA%\VirtualStore, which the
// game, Explorer and the shortcut never see, and the installer would report
// success for a game folder left unchanged. With it off, that write fails as
// an access denial and the outcome box says to run the installer as
// administrator.
#include <windows.h>

#include "installer_app.h"

// The token's virtualization flag, as SetTokenInformation takes it: 0 is off.
static const DWORD VIRTUALIZATION_OFF = 0;

// Called before anything is written. The flag is the token's default for every
// file and registry access from then on, so it is set on the process token,
// which TOKEN_ADJUST_DEFAULT is the one right needed to change; the old value
// is not read, so TOKEN_QUERY is not asked. Where there is no such flag
// (Windows without UAC, Wine) or an elevated token, which is never
// virtualized, the call fails and nothing else changes.
void TurnOffFileVirtualization(void)
{
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT, &token))
    return;
  DWORD enabled = VIRTUALIZATION_OFF;
  SetTokenInformation(token, TokenVirtualizationEnabled, &enabled, sizeof enabled);
  CloseHandle(token);
}
