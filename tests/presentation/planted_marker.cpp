// A DLL that must never run: planted under the name of a DLL the audio
// library imports, it records in PLANTED_MARKER_DIR that it was loaded.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  WCHAR folder[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"PLANTED_MARKER_DIR", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH - 40)
    return TRUE;
  WCHAR modulePath[MAX_PATH] = L"";
  GetModuleFileNameW(module, modulePath, MAX_PATH);
  const WCHAR *name = modulePath;
  for (const WCHAR *c = modulePath; *c; c++)
    if (*c == L'\\' || *c == L'/')
      name = c + 1;
  WCHAR markerPath[2 * MAX_PATH];
  wsprintfW(markerPath, L"%s\\%s.ran", folder, name);
  HANDLE marker = CreateFileW(markerPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (marker != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(marker, modulePath, lstrlenW(modulePath) * sizeof(WCHAR), &written, NULL);
    CloseHandle(marker);
  }
  return TRUE;
}
