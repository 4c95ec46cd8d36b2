// Coverage-guided fuzz target over the installer's road through a payload:
// the input is the payload as the worker finds it after the executable
// (starting with the installer's signature). It is opened, its items are
// checked, and every item is unpacked into memory and read whole, as the
// worker hands it to WriteFile. Built 32-bit with AddressSanitizer and
// UndefinedBehaviorSanitizer, so the installer's 32-bit size_t wraps show.
//
// Beyond the sanitizers' own findings, a result that is not one of the
// decoder results the installer may show is a finding too, and so is an item
// field that the header did not set but that reads as set.
//
// With PAYLOAD_FUZZ_VERDICT set in the environment each input prints two lines:
//   verdict <result> <stage> <item>
//   largest-allocation <bytes asked for in one request, refused ones included>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../package/installer_limits.h"
#include "../package/sz_alloc.h"
#include "../tools/payload_check.h"

extern "C" {
#include "7zCrc.h"
#include "CpuArch.h"
}

// A single allocation above this is refused, as a 32-bit process would
// refuse it; the sum of live blocks is held below LIVE_BYTES_MAX.
static const size_t ALLOCATION_MAX = (size_t)256 << 20;
static const size_t LIVE_BYTES_MAX = (size_t)768 << 20;
// Bytes held in live blocks.
static size_t g_liveBytes;
// Whether each input prints its verdict.
static bool g_printVerdict;
// The largest single request of this input, granted or not.
static size_t g_largestRequest;

static void *BoundedAlloc(void *allocator, size_t size)
{
  if (size > g_largestRequest)
    g_largestRequest = size;
  if (size > ALLOCATION_MAX || size > LIVE_BYTES_MAX - g_liveBytes)
    return NULL;
  void *block = SzAllocGarbage(allocator, size);
  if (block)
    g_liveBytes += malloc_usable_size(block);
  return block;
}

static void BoundedFree(void *allocator, void *block)
{
  if (block)
    g_liveBytes -= malloc_usable_size(block);
  SzFree(allocator, block);
}

// Reads every byte the worker would write, and every field of the item it
// reads: a flag is 0 or 1, and a value whose flag is clear is 0 (the
// allocator fills blocks with garbage, so a field nothing set shows).
static void ReadItem(const CSzFileItem *item, const Byte *data, size_t size, void *context)
{
  *(UInt32 *)context ^= CrcCalc(data, size);
  bool flagsClean = item->AttribDefined <= 1 && item->MTimeDefined <= 1 && item->CrcDefined <= 1 && item->IsAnti <= 1 &&
                    item->IsDir <= 1 && item->HasStream <= 1;
  bool unsetAreZero = (item->AttribDefined || item->Attrib == 0) &&
                      (item->MTimeDefined || (item->MTime.Low == 0 && item->MTime.High == 0)) &&
                      (item->CrcDefined || item->Crc == 0);
  if (!flagsClean || !unsetAreZero) {
    fprintf(stderr, "item field not set by the header: attributes %u 0x%X, time %u, CRC %u, anti %u\n",
            item->AttribDefined, item->Attrib, item->MTimeDefined, item->CrcDefined, item->IsAnti);
    abort();
  }
}

// The results that can reach the user from an in-memory payload.
static bool IsInstallerResult(SRes result)
{
  switch (result) {
  case SZ_OK:
  case SZ_ERROR_DATA:
  case SZ_ERROR_MEM:
  case SZ_ERROR_CRC:
  case SZ_ERROR_UNSUPPORTED:
  case SZ_ERROR_INPUT_EOF:
  case SZ_ERROR_READ:
  case SZ_ERROR_FAIL:
  case SZ_ERROR_ARCHIVE:
  case SZ_ERROR_NO_ARCHIVE:
    return true;
  }
  return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  CrcGenerateTable();
  g_printVerdict = getenv("PAYLOAD_FUZZ_VERDICT") != NULL;
  return 0;
}

// The input with its next header CRC and start header CRC made to match, so
// that a mutated header is parsed instead of stopping at the CRC check (those
// checks have their own tests). A next header outside the input is left as it
// is, and so is an input that already matches.
static const Byte *WithCrcsRenewed(const uint8_t *data, size_t size)
{
  static Byte *copy;
  static size_t copySize;
  if (size < 32)
    return data;
  if (size > copySize) {
    free(copy);
    copy = (Byte *)malloc(size);
    copySize = size;
  }
  memcpy(copy, data, size);
  UInt64 offset = GetUi64(copy + 12), length = GetUi64(copy + 20);
  if (offset <= size - 32 && length <= size - 32 - offset) {
    UInt32 crc = CrcCalc(copy + 32 + offset, (size_t)length);
    SetUi32(copy + 28, crc);
  }
  UInt32 startCrc = CrcCalc(copy + 12, 20);
  SetUi32(copy + 8, startCrc);
  return copy;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  ISzAlloc alloc = {BoundedAlloc, BoundedFree};
  MemoryInStream memory;
  CLookToRead look;
  MemoryLook_Init(&look, &memory, WithCrcsRenewed(data, size), size);

  UInt32 digest = 0;
  g_largestRequest = 0;
  PayloadVerdict verdict = CheckPayload(&look.s, &alloc, TARGET_FOLDER_MAX_UNITS, ReadItem, &digest);
  if (g_printVerdict) {
    printf("verdict %d %d %u\n", verdict.result, verdict.stage, verdict.item);
    printf("largest-allocation %zu\n", g_largestRequest);
  }
  if (!IsInstallerResult(verdict.result)) {
    fprintf(stderr, "result %d is no decoder result the installer may show\n", verdict.result);
    abort();
  }
  if (g_liveBytes != 0) {
    fprintf(stderr, "%zu bytes still allocated after the payload was released\n", g_liveBytes);
    abort();
  }
  return 0;
}
