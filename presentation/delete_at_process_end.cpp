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

HANDLE DeleteAtProcessEnd(const WCHAR *path)
{
  if (g_deleteAtProcessEnd != INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  // A link at the name is opened as itself: it holds none of the bytes its
  // owner checks, and closing the handle deletes the link, not its target.
  g_deleteAtProcessEnd = CreateFileW(path, GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
  return g_deleteAtProcessEnd;
}

void DeleteTemporaryFileNow(const WCHAR *path)
{
  // Closing the handle deletes the file; DeleteFileW covers a handle that
  // could not be opened (its result is not examined: the file may be gone).
  if (g_deleteAtProcessEnd != INVALID_HANDLE_VALUE) {
    CloseHandle(g_deleteAtProcessEnd);
    g_deleteAtProcessEnd = INVALID_HANDLE_VALUE;
  }
  DeleteFileW(path);
}
