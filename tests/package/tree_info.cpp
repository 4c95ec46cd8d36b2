// tree_info DIR OUT: one line per entry below DIR, as Windows sees it:
//   relative/path <TAB> attributes (hex) <TAB> last-write FILETIME (hex) <TAB> size
// UTF-8, "/" between levels, sorted by the file system's order.
#include <windows.h>
#include <stdio.h>

// The listing, UTF-8.
static char *g_listing;
// Capacity of g_listing.
static const size_t LISTING_CAPACITY = 1 << 22;
// Bytes used in g_listing.
static size_t g_listingUsed;

static void ListFolder(const WCHAR *folder, size_t rootLength)
{
  WCHAR pattern[2048];
  wsprintfW(pattern, L"%s\\*", folder);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE)
    return;
  do {
    if (!lstrcmpW(found.cFileName, L".") || !lstrcmpW(found.cFileName, L".."))
      continue;
    WCHAR path[2048];
    wsprintfW(path, L"%s\\%s", folder, found.cFileName);
    char name[6144];
    WideCharToMultiByte(CP_UTF8, 0, path + rootLength + 1, -1, name, sizeof name, NULL, NULL);
    for (char *c = name; *c; c++)
      if (*c == '\\')
        *c = '/';
    unsigned long long size = ((unsigned long long)found.nFileSizeHigh << 32) | found.nFileSizeLow;
    unsigned long long time =
        ((unsigned long long)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime;
    int n = snprintf(g_listing + g_listingUsed, LISTING_CAPACITY - g_listingUsed, "%s\t%lx\t%llx\t%llu\n", name,
                     found.dwFileAttributes, time, size);
    if (n > 0 && g_listingUsed + n < LISTING_CAPACITY)
      g_listingUsed += n;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ListFolder(path, rootLength);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

int wmain(int argc, WCHAR **argv)
{
  if (argc != 3)
    return 2;
  g_listing = (char *)HeapAlloc(GetProcessHeap(), 0, LISTING_CAPACITY);
  ListFolder(argv[1], lstrlenW(argv[1]));
  HANDLE out = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE)
    return 3;
  DWORD written = 0;
  WriteFile(out, g_listing, (DWORD)g_listingUsed, &written, NULL);
  CloseHandle(out);
  return 0;
}
