// Deletes a temporary file however the process ends. A handle opened with
// FILE_FLAG_DELETE_ON_CLOSE is kept open for the life of the process; the
// system closes it at any end (a normal exit, an unhandled fault in any
// thread, TerminateProcess), and with it the file goes. It must be opened
// before the file is loaded as an image: a mapped image can no longer be
// opened for deletion.
//
// The same handle keeps the file's bytes as they are. It shares reading only:
// while it is open no one may open the file for writing or with DELETE access,
// which renaming or deleting it needs. Its own access is reading and DELETE,
// which the loader's open admits (the loader shares reading and deleting, and
// a delete-on-close handle lets in only opens that share deleting). Its own
// open fails while another handle may write the file or does not share
// deleting, so no writer that came earlier stays either.
#include "delete_at_process_end.h"

// The delete-on-close handle, or INVALID_HANDLE_VALUE.
static HANDLE g_deleteAtProcessEnd = INVALID_HANDLE_VALUE;

HANDLE DeleteAtProcessEnd(const WCHAR* path)
{
    if (g_deleteAtProcessEnd != INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    // A link at the name is opened as itself, and its owner sees it is no file.
    g_deleteAtProcessEnd = CreateFileW(path, GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                       FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    return g_deleteAtProcessEnd;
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

void ReleaseWithoutDeleting(void)
{
    if (g_deleteAtProcessEnd == INVALID_HANDLE_VALUE)
        return;
    // Where a link was followed after all (Wine opens no link as itself) the
    // file held is the link's target, which is not ours to delete. Windows
    // opens a link as itself and does not call off a deletion that the open
    // asked for: there only that name in the temporary folder goes.
    FILE_DISPOSITION_INFO keep = {FALSE};
    SetFileInformationByHandle(g_deleteAtProcessEnd, FileDispositionInfo, &keep, sizeof keep);
    CloseHandle(g_deleteAtProcessEnd);
    g_deleteAtProcessEnd = INVALID_HANDLE_VALUE;
}
