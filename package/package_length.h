// The worker's check of the installer file's length against its size field.
#pragma once

#include <windows.h>

extern "C" {
#include "7zFile.h"
}

// True when the file's length is the size field's (or the field is 0), or
// when the file is that long plus one certificate table a signature added
// after the build. A failed size query counts as size 0.
BOOL PackageLengthMatches(CSzFile *file, const unsigned char *image);
