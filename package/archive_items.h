// Checks on the archive's items made before anything is written, and the
// attribute rule for archives made on Unix-like systems. Portable, so the
// packer refuses at build time what the installer would refuse.
#pragma once

#include <stddef.h>

extern "C" {
#include "7z.h"
}

// SZ_OK when every item has a name that stays inside the target folder, that
// Windows stores as given (no device name, no level ending in "." or " ", no
// character Windows refuses in a name, no "\": the worker makes folders only
// at "/") and that, after a folder of folderUnits units, fits in the target
// path buffer with its terminator; SZ_ERROR_ARCHIVE otherwise. Items the
// worker cannot install as files and folders are SZ_ERROR_UNSUPPORTED: an
// anti-item (an update archive's order to delete a file) and a symbolic link
// (its data is the link's target, not a file's bytes). A block larger than
// the installer can hold in memory is SZ_ERROR_MEM. *badItem gets the first
// item refused.
SRes CheckArchiveItems(const CSzArEx *db, size_t folderUnits, size_t pathUnits, UInt32 *badItem);

// Archivers on Unix-like systems set 0x8000 and keep a POSIX mode in the high
// 16 bits; on Windows those bits mean unrelated attributes.
UInt32 AttributesToApply(UInt32 stored);
