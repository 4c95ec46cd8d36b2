// Clean-up of a temporary file that holds even when the process faults.
#pragma once

#include <windows.h>

// Has the system delete the file at path when the process ends, however it
// ends. Call it before the file is loaded as a library. Silent when the file
// cannot be opened; one file per process.
void DeleteAtProcessEnd(const WCHAR* path);
// Deletes the file now (once nothing maps it any more).
void DeleteTemporaryFileNow(const WCHAR* path);
