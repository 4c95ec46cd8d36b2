// The installer's own road through a payload, without the disk: open the
// archive, check its items, unpack every item into memory. Shared by the
// packer's 32-bit verifier and the fuzz target, so both follow exactly what
// the worker does on a user's machine.
#pragma once

#include <stddef.h>

extern "C" {
#include "7z.h"
}

// Where a check ended.
enum PayloadStage { STAGE_OPEN, STAGE_ITEMS, STAGE_EXTRACT, STAGE_DONE };

struct PayloadVerdict {
  SRes result; // SZ_OK, or the code the worker would report
  PayloadStage stage; // the step that gave it
  UInt32 item; // the item refused or failed (STAGE_ITEMS, STAGE_EXTRACT)
};

// Called for each file item with the bytes the worker would write.
typedef void (*ItemVisitor)(const CSzFileItem *item, const Byte *data, size_t size, void *context);

// Runs the worker's steps on an archive that starts at the stream's current
// position, with a target folder of folderUnits units. db is left freed.
PayloadVerdict CheckPayload(ILookInStream *look, ISzAlloc *alloc, size_t folderUnits, ItemVisitor visit, void *context);

// The installer's allocator with each block filled with 0xA5 first, as a
// debug heap fills it: a field the reader never set then shows as set.
void *SzAllocGarbage(void *allocator, size_t size);

// A seekable stream over bytes in memory that behaves like a Windows file: a
// position past the end can be set and reads 0 bytes there; a negative one
// is refused with SZ_ERROR_READ.
struct MemoryInStream {
  ISeekInStream s;
  const Byte *data;
  size_t size;
  UInt64 position;
};
void MemoryInStream_Init(MemoryInStream *stream, const Byte *data, size_t size);
// The worker's road over bytes in memory: memory over them, and the look
// stream without lookahead over that, ready to read.
void MemoryLook_Init(CLookToRead *look, MemoryInStream *memory, const Byte *data, size_t size);

// The same over an open file descriptor, read with pread.
struct DescriptorInStream {
  ISeekInStream s;
  int descriptor;
  UInt64 position;
};
void DescriptorInStream_Init(DescriptorInStream *stream, int descriptor);
