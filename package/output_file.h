// Creating an output file over one that an earlier install, a copy from a CD
// or the user left in the target folder.
#pragma once

#include <windows.h>

extern "C" {
#include "7zFile.h"
}

// OutFile_OpenW on path. When the system denies it and the existing file is
// read-only, hidden or system (which CREATE_ALWAYS with normal attributes
// cannot replace), those attributes are cleared and the file is created once
// more; if that fails too, they are put back. Returns 0 or the system error
// code of the last attempt.
WRes OpenOutputFile(CSzFile *file, const WCHAR *path);
