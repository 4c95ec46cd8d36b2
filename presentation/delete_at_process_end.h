// Clean-up of a temporary file that holds even when the process faults.
#pragma once

#include <windows.h>

// Has the system delete the file at path when the process ends, however it
// ends, and keeps it as it is until then: the handle returned reads it and
// admits only readers beside it, so no process may write, rename or delete
// the file while it is held, and a name that is a link is not followed. Call
// it once nothing else has the file open and before the file is loaded as a
// library. INVALID_HANDLE_VALUE when the file cannot be opened so; one file
// per process.
HANDLE DeleteAtProcessEnd(const WCHAR *path);
// Deletes the file now (once nothing maps it any more).
void DeleteTemporaryFileNow(const WCHAR *path);
