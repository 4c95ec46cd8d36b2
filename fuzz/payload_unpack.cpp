// The worker's road over one archive file, for tests that compare what it
// unpacks with what went in: the file is read into memory (a 7z signature is
// replaced by the installer's, so archives from 7zz can be given as they
// are), then opened, checked and unpacked through the installer's look
// stream and block cache exactly as the fuzz target does it.
//
//   payload_unpack ARCHIVE OUT   writes each file item's bytes to OUT, in
//                                item order, each after its size as 8 bytes
//                                (little-endian); prints for each file item
//                                "attributes DEFINED HEX" as the reader gives
//                                them (blocks come filled with garbage, so
//                                fields nothing set show), then "verdict R S I"
//   payload_unpack ARCHIVE       prints each block's packed stream sizes:
//                                "block N SIZE..."
// Built 32-bit with the sanitizers, like the fuzz target.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../package/installer_limits.h"
#include "../package/sz_alloc.h"
#include "../tools/payload_check.h"

extern "C" {
#include "7zCrc.h"
}

// 7-Zip's own signature; the installer's differs in its first two bytes.
static const Byte SEVEN_ZIP_SIGNATURE[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// Writes each item after its size.
static void WriteItem(const CSzFileItem *item, const Byte *data, size_t size, void *context)
{
  printf("attributes %u %X\n", item->AttribDefined, item->Attrib);
  FILE *out = (FILE *)context;
  Byte length[8];
  for (int i = 0; i < 8; i++)
    length[i] = (Byte)((UInt64)size >> (8 * i));
  fwrite(length, 1, sizeof length, out);
  if (size)
    fwrite(data, 1, size, out);
}

static int PrintBlocks(ILookInStream *look, ISzAlloc *alloc)
{
  CSzArEx db;
  SzArEx_Init(&db);
  SRes result = SzArEx_Open(&db, look, alloc, alloc);
  if (result != SZ_OK) {
    printf("open %d\n", result);
    SzArEx_Free(&db, alloc);
    return 1;
  }
  for (UInt32 i = 0; i < db.db.NumFolders; i++) {
    printf("block %u", i);
    const UInt64 *sizes = db.db.PackSizes + db.FolderStartPackStreamIndex[i];
    for (UInt32 k = 0; k < db.db.Folders[i].NumPackStreams; k++)
      printf(" %llu", (unsigned long long)sizes[k]);
    printf("\n");
  }
  SzArEx_Free(&db, alloc);
  return 0;
}

int main(int argc, char **argv)
{
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: payload_unpack ARCHIVE [OUT]\n");
    return 2;
  }
  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 2;
  }
  std::vector<Byte> data;
  Byte piece[1 << 16];
  size_t got;
  while ((got = fread(piece, 1, sizeof piece, in)) > 0)
    data.insert(data.end(), piece, piece + got);
  fclose(in);
  if (data.size() >= sizeof SEVEN_ZIP_SIGNATURE && memcmp(data.data(), SEVEN_ZIP_SIGNATURE, 6) == 0) {
    data[0] = 0x7A;
    data[1] = 0x37;
  }

  CrcGenerateTable();
  ISzAlloc alloc = {SzAllocGarbage, SzFree};
  MemoryInStream memory;
  CLookToRead look;
  MemoryLook_Init(&look, &memory, data.data(), data.size());
  if (argc == 2)
    return PrintBlocks(&look.s, &alloc);

  FILE *out = fopen(argv[2], "wb");
  if (!out) {
    perror(argv[2]);
    return 2;
  }
  PayloadVerdict verdict = CheckPayload(&look.s, &alloc, TARGET_FOLDER_MAX_UNITS, WriteItem, out);
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 2;
  }
  printf("verdict %d %d %u\n", verdict.result, verdict.stage, verdict.item);
  return 0;
}
