// Resource data of the program's own module stays mapped until the process
// ends, so the pointer handed out is never released.
#include "load_resource_data.h"

const void *LoadResourceData(WORD id, DWORD *size)
{
  HRSRC resource = FindResourceW(NULL, MAKEINTRESOURCEW(id), L"BIN");
  if (!resource)
    return NULL;
  HGLOBAL loaded = LoadResource(NULL, resource);
  if (!loaded)
    return NULL;
  const void *bytes = LockResource(loaded);
  if (!bytes)
    return NULL;
  *size = SizeofResource(NULL, resource);
  return bytes;
}
