// Access to the program's own "BIN" resources.
#pragma once

#include <windows.h>

// The bytes of the "BIN" resource id in the program's own module: read-only
// and valid for the life of the process. Stores the size in bytes; null when
// the program has no such resource or it cannot be loaded.
const void *LoadResourceData(WORD id, DWORD *size);
