// Takes an archive through opening, item checks and unpacking into memory, stopping at the first
// failure, and supplies the streams such a run can read from. CheckPayload sets the stage ahead of
// the step it names, so a failure leaves with its place already in the verdict. The memory and
// descriptor streams keep their own positions and share one seek rule; their Init functions must
// run before a look stream reads through them.
#define _FILE_OFFSET_BITS 64
#include "payload_check.h"

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "../package/archive_items.h"
#include "../package/installer_limits.h"
#include "../package/sz_alloc.h"

PayloadVerdict CheckPayload(ILookInStream *look, ISzAlloc *alloc, size_t folderUnits, ItemVisitor visit, void *context)
{
  PayloadVerdict verdict = {SZ_OK, STAGE_OPEN, 0};
  CSzArEx db;
  SzArEx_Init(&db);
  verdict.result = SzArEx_Open(&db, look, alloc, alloc);
  if (verdict.result != SZ_OK) {
    SzArEx_Free(&db, alloc);
    return verdict;
  }

  verdict.stage = STAGE_ITEMS;
  verdict.result = CheckArchiveItems(&db, folderUnits, TARGET_PATH_UNITS, &verdict.item);
  if (verdict.result != SZ_OK) {
    SzArEx_Free(&db, alloc);
    return verdict;
  }

  // The worker copies each name behind the folder in its path buffer.
  static UInt16 path[TARGET_PATH_UNITS];
  verdict.stage = STAGE_EXTRACT;
  // These three carry the last unpacked block from one SzArEx_Extract call to the next, so items
  // sharing a block don't decode it again.
  UInt32 blockIndex = 0xFFFFFFFF;
  Byte *outBuffer = NULL;
  size_t outBufferSize = 0;
  for (UInt32 i = 0; i < db.db.NumFiles; i++) {
    verdict.item = i;
    // The copy takes no length, so it must come after CheckArchiveItems, which is given the same
    // folderUnits and buffer size.
    SzArEx_GetFileNameUtf16(&db, i, path + folderUnits);
    size_t offset = 0, size = 0;
    verdict.result =
        SzArEx_Extract(&db, look, i, &blockIndex, &outBuffer, &outBufferSize, &offset, &size, alloc, alloc);
    if (verdict.result != SZ_OK)
      break;
    // The visitor's data points into the shared block buffer, which a later item may replace, so
    // it must not be kept after the call.
    if (!db.db.Files[i].IsDir && visit)
      visit(&db.db.Files[i], outBuffer + offset, size, context);
  }
  // An archive without items skips the loop and ends here as done.
  if (verdict.result == SZ_OK)
    verdict.stage = STAGE_DONE;
  IAlloc_Free(alloc, outBuffer);
  SzArEx_Free(&db, alloc);
  return verdict;
}

void *SzAllocGarbage(void *allocator, size_t size)
{
  enum { GARBAGE = 0xA5 };
  void *block = SzAlloc(allocator, size);
  if (block)
    memset(block, GARBAGE, size);
  return block;
}

// Windows' SetFilePointerEx: any position from 0 up, past the end included.
static SRes SeekLikeWindows(UInt64 *position, UInt64 size, Int64 *offset, ESzSeek origin)
{
  Int64 base = origin == SZ_SEEK_SET ? 0 : origin == SZ_SEEK_CUR ? (Int64)*position : (Int64)size;
  // With size 100 and SZ_SEEK_END, an offset of 20 gives 120 and is accepted, while -101 gives -1
  // and is refused with the position unchanged.
  if ((*offset > 0 && base > INT64_MAX - *offset) || base + *offset < 0)
    return SZ_ERROR_READ;
  *position = (UInt64)(base + *offset);
  *offset = (Int64)*position;
  return SZ_OK;
}

static SRes MemoryRead(void *p, void *buffer, size_t *size)
{
  MemoryInStream *stream = (MemoryInStream *)p;
  // At position 12 of 10 bytes the plain difference would wrap to a huge count.
  UInt64 left = stream->position < stream->size ? stream->size - stream->position : 0;
  if (*size > left)
    *size = (size_t)left;
  if (*size)
    memcpy(buffer, stream->data + stream->position, *size);
  stream->position += *size;
  return SZ_OK;
}

static SRes MemorySeek(void *p, Int64 *position, ESzSeek origin)
{
  MemoryInStream *stream = (MemoryInStream *)p;
  return SeekLikeWindows(&stream->position, stream->size, position, origin);
}

void MemoryInStream_Init(MemoryInStream *stream, const Byte *data, size_t size)
{
  stream->s.Read = MemoryRead;
  stream->s.Seek = MemorySeek;
  stream->data = data;
  stream->size = size;
  stream->position = 0;
}

void MemoryLook_Init(CLookToRead *look, MemoryInStream *memory, const Byte *data, size_t size)
{
  MemoryInStream_Init(memory, data, size);
  LookToRead_CreateVTable(look, False);
  look->realStream = &memory->s;
  LookToRead_Init(look);
}

static SRes DescriptorRead(void *p, void *buffer, size_t *size)
{
  DescriptorInStream *stream = (DescriptorInStream *)p;
  // pread ignores the descriptor's own offset, so the lseek in DescriptorSeek can't disturb reads.
  ssize_t got = pread(stream->descriptor, buffer, *size, (off_t)stream->position);
  if (got < 0) {
    *size = 0;
    return SZ_ERROR_READ;
  }
  *size = (size_t)got;
  stream->position += (size_t)got;
  return SZ_OK;
}

static SRes DescriptorSeek(void *p, Int64 *position, ESzSeek origin)
{
  DescriptorInStream *stream = (DescriptorInStream *)p;
  off_t end = lseek(stream->descriptor, 0, SEEK_END);
  if (end < 0)
    return SZ_ERROR_READ;
  return SeekLikeWindows(&stream->position, (UInt64)end, position, origin);
}

void DescriptorInStream_Init(DescriptorInStream *stream, int descriptor)
{
  stream->s.Read = DescriptorRead;
  stream->s.Seek = DescriptorSeek;
  stream->descriptor = descriptor;
  stream->position = 0;
}
