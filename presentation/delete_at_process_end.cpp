// Deletes a temporary file however the process ends. A handle opened with
// FILE_FLAG_DELETE_ON_CLOSE is kept open for the life of the process; the
// system closes it at any end (a normal exit, an unhandled fault in any
// thread, TerminateProcess), and with it the file goes. The handle has no
// read or write access and shares everything, so the loader can still open
// and map the file. It must be opened before the file is loaded as an image:
// a mapped image can no longer be opened for deletion.
#include "delete_at_process_end.h"

// The delete-on-close handle, or INVALID_HANDLE_VALUE.
static HANDLE g_deleteAtProcessEnd = INVALID_HANDLE_VALUE;

void DeleteAtProcessEnd(const WCHAR* path)
{
    if (g_deleteAtProcessEnd != INVALID_HANDLE_VALUE)
        return;
    g_deleteAtProcessEnd = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                       OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, NULL);
}

void DeleteTemporaryFileNow(const WCHAR* path)
{
    // Closing the handle deletes the file; DeleteFileW covers a handle that
    // could not be opened (its result is not examined: the file may be gone).
    if (g_deleteAtProcessEnd != INVALID_HANDLE_VALUE) {
        CloseHandle(g_deleteAtProcessEnd);
        g_deleteAtProcessEnd = INVALID_HANDLE_VALUE;
    }
    DeleteFileW(path);
}
