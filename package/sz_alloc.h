// Memory for the 7z decoder: the heap, with no block for a size of 0.
#pragma once

#include <stddef.h>

void *SzAlloc(void *allocator, size_t size);
void SzFree(void *allocator, void *block);
