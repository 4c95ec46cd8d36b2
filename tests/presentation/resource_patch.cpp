// resource_patch FILE.exe ID DATA: replaces the "BIN" resource ID (language
// zh-CN) of FILE.exe with the bytes of DATA, through the system's resource
// update functions. Used to make variants of a built installer stub.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t **argv)
{
  if (argc != 4) {
    fprintf(stderr, "usage: resource_patch FILE.exe ID DATA\n");
    return 2;
  }
  HANDLE data = CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (data == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open data: error %lu\n", GetLastError());
    return 1;
  }
  DWORD size = GetFileSize(data, NULL);
  void *bytes = malloc(size ? size : 1);
  DWORD read = 0;
  BOOL readOk = ReadFile(data, bytes, size, &read, NULL) && read == size;
  CloseHandle(data);
  if (!readOk) {
    fprintf(stderr, "cannot read data: error %lu\n", GetLastError());
    return 1;
  }
  HANDLE update = BeginUpdateResourceW(argv[1], FALSE);
  if (!update) {
    fprintf(stderr, "BeginUpdateResourceW: error %lu\n", GetLastError());
    return 1;
  }
  WORD id = (WORD)_wtoi(argv[2]);
  if (!UpdateResourceW(update, L"BIN", MAKEINTRESOURCEW(id), MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED),
                       bytes, size)) {
    fprintf(stderr, "UpdateResourceW: error %lu\n", GetLastError());
    EndUpdateResourceW(update, TRUE);
    return 1;
  }
  if (!EndUpdateResourceW(update, FALSE)) {
    fprintf(stderr, "EndUpdateResourceW: error %lu\n", GetLastError());
    return 1;
  }
  free(bytes);
  return 0;
}
