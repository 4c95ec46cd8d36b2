#include "output_file.h"

// The attributes that make CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL fail with
// ERROR_ACCESS_DENIED on an existing file.
enum { ATTRIBUTES_IN_THE_WAY = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM };

WRes OpenOutputFile(CSzFile *file, const WCHAR *path)
{
  WRes error = OutFile_OpenW(file, path);
  if (error != ERROR_ACCESS_DENIED)
    return error;
  // A folder in the way, a folder the user may not write to or a read-only
  // medium are denied for other reasons: they keep the first error.
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !(attributes & ATTRIBUTES_IN_THE_WAY))
    return error;
  if (!SetFileAttributesW(path, attributes & ~ATTRIBUTES_IN_THE_WAY))
    return error;
  error = OutFile_OpenW(file, path);
  if (error != 0)
    SetFileAttributesW(path, attributes);
  return error;
}
