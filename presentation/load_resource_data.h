// Access to the program's own "BIN" resources.
#pragma once

#include <windows.h>

// The bytes of a resource found with FindResourceW in the program's own
// module: read-only and valid for the life of the process. Stores the size in
// bytes; null when the resource cannot be loaded.
const void *LoadResourceData(DWORD *size, HRSRC resource);
