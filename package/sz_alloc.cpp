/*
 * Adapts malloc and free, ignoring the allocator argument.
 */
#include "sz_alloc.h"

#include <stdlib.h>

void *SzAlloc(void *allocator, size_t size)
{
  (void)allocator;
  // malloc(0) may return a non-null block.
  if (size == 0)
    return NULL;
  return malloc(size);
}

void SzFree(void *allocator, void *block)
{
  (void)allocator;
  free(block);
}
