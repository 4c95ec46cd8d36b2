// Coverage-guided fuzz target over the size check's walk of a certificate
// table that a signature appended after the size field's length. The input:
//   u32 size field, u32 table offset, u32 table size (the security directory)
//   then the file's bytes from the size field's length to its end.
// The file's first bytes (as many as the size field says) are not part of the
// input: the check must never read them, nor anything past the end.
//
// The check's answer is compared with a model written over the input in
// memory, in 64-bit arithmetic throughout; a difference is a finding.
//
// With PAYLOAD_FUZZ_VERDICT set in the environment each input prints
//   verdict <1 accepted | 0 refused>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../package/package_layout.h"

enum { INPUT_HEADER = 12 };

// The input's file: its length, the size field's value, the bytes after it.
struct TailFile {
  uint32_t sizeField;
  const uint8_t *tail;
  uint64_t tailSize;
};

// Whether each input prints its verdict.
static bool g_printVerdict;

static uint32_t U32(const uint8_t *p)
{
  return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

static bool ReadTail(void *context, uint64_t offset, unsigned char *buffer, uint32_t size)
{
  const TailFile *file = (const TailFile *)context;
  if (offset < file->sizeField || offset - file->sizeField > file->tailSize ||
      size > file->tailSize - (offset - file->sizeField)) {
    fprintf(stderr, "read of %u bytes at %llu outside the bytes after the size field (%u + %llu)\n", size,
            (unsigned long long)offset, file->sizeField, (unsigned long long)file->tailSize);
    abort();
  }
  memcpy(buffer, file->tail + (offset - file->sizeField), size);
  return true;
}

// What the check must answer, over the bytes in memory.
static bool Model(const TailFile &file, uint64_t tableOffset, uint64_t tableSize)
{
  uint64_t padding = (8 - file.sizeField % 8) % 8;
  uint64_t fileLength = file.sizeField + file.tailSize;
  if (tableOffset != file.sizeField + padding || tableSize < 8 || tableOffset + tableSize != fileLength)
    return false;
  for (uint64_t k = 0; k < padding; k++)
    if (file.tail[k] != 0)
      return false;
  uint64_t at = padding, entries = 0;
  while (at < file.tailSize) {
    if (++entries > CERTIFICATE_ENTRIES_MAX || file.tailSize - at < 8)
      return false;
    uint64_t length = U32(file.tail + at);
    unsigned revision = file.tail[at + 4] | (file.tail[at + 5] << 8);
    unsigned type = file.tail[at + 6] | (file.tail[at + 7] << 8);
    if (length < 9 || length > file.tailSize - at || revision != 0x0200 || type != 2)
      return false;
    at += (length + 7) / 8 * 8;
  }
  return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  g_printVerdict = getenv("PAYLOAD_FUZZ_VERDICT") != NULL;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < INPUT_HEADER)
    return 0;
  TailFile file = {U32(data), data + INPUT_HEADER, size - INPUT_HEADER};
  uint32_t tableOffset = U32(data + 4), tableSize = U32(data + 8);
  uint64_t fileLength = (uint64_t)file.sizeField + file.tailSize;
  bool got = SignedTailMatches(file.sizeField, fileLength, tableOffset, tableSize, ReadTail, &file);
  bool want = Model(file, tableOffset, tableSize);
  if (g_printVerdict)
    printf("verdict %d\n", got ? 1 : 0);
  if (got != want) {
    fprintf(stderr, "the check answers %d, the model %d (size field %u, table %u + %u, %llu bytes after the field)\n",
            got, want, file.sizeField, tableOffset, tableSize, (unsigned long long)file.tailSize);
    abort();
  }
  return 0;
}
