// installer-verify INSTALLER.exe ARCHIVE_NAME
//
// The packer's check of a finished installer, built for 32-bit x86 with the
// installer's own patched decoder, so size_t, the decoder's limits and the
// address space are those of the installer on a user's machine. It reads the
// payload in place after the executable, as the worker does, checks the items
// and unpacks every item into memory. Exit 0 when the installer would unpack
// it all; otherwise one line "installer-pack: ARCHIVE_NAME: reason", exit 1.
#define _FILE_OFFSET_BITS 64
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "../package/installer_limits.h"
#include "../package/package_layout.h"
#include "../package/sz_alloc.h"
#include "payload_check.h"

extern "C" {
#include "7zCrc.h"
}

// Bytes of the PE header read: the stub's headers and section table.
enum { HEADER_BYTES = 4096 };
// IMAGE_FILE_LARGE_ADDRESS_AWARE in the file header's Characteristics.
enum { LARGE_ADDRESS_AWARE = 0x20 };
// User address space of a 32-bit process on 64-bit Windows without that flag.
static const rlim_t DEFAULT_ADDRESS_SPACE = (rlim_t)2 << 30;

static const char *ResultName(SRes result)
{
  switch (result) {
  case SZ_ERROR_DATA: return "corrupt packed data";
  case SZ_ERROR_MEM: return "a block or header too large for the installer's memory";
  case SZ_ERROR_CRC: return "CRC mismatch";
  case SZ_ERROR_UNSUPPORTED: return "unsupported method, filter, encryption or count";
  case SZ_ERROR_INPUT_EOF: return "archive ends too early";
  case SZ_ERROR_READ: return "cannot be read";
  case SZ_ERROR_FAIL: return "item data outside its block";
  case SZ_ERROR_ARCHIVE: return "malformed archive";
  case SZ_ERROR_NO_ARCHIVE: return "not a 7z archive";
  default: return "decoder error";
  }
}

static int Refuse(const char *archive, const std::string &reason)
{
  fprintf(stderr, "installer-pack: %s: %s\n", archive, reason.c_str());
  return 1;
}

// The item's name with everything outside printable ASCII shown as '?'.
static std::string ItemName(ILookInStream *look, UInt32 payloadOffset, UInt32 item)
{
  ISzAlloc alloc = {SzAlloc, SzFree};
  Int64 start = payloadOffset;
  CSzArEx db;
  SzArEx_Init(&db);
  std::string name;
  if (look->Seek(look, &start, SZ_SEEK_SET) == SZ_OK && SzArEx_Open(&db, look, &alloc, &alloc) == SZ_OK &&
      db.FileNameOffsets && item < db.db.NumFiles)
    for (size_t k = db.FileNameOffsets[item]; k + 1 < db.FileNameOffsets[item + 1]; k++) {
      unsigned unit = db.FileNames.data[2 * k] | (db.FileNames.data[2 * k + 1] << 8);
      name += unit >= 0x20 && unit < 0x7F ? (char)unit : '?';
    }
  SzArEx_Free(&db, &alloc);
  return name;
}

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: installer-verify INSTALLER.exe ARCHIVE_NAME\n");
    return 2;
  }
  const char *archive = argv[2];
  int descriptor = open(argv[1], O_RDONLY);
  unsigned char header[HEADER_BYTES] = {};
  if (descriptor < 0 || pread(descriptor, header, sizeof header, 0) < 0x80)
    return Refuse(archive, std::string("cannot read the installer ") + argv[1]);
  uint32_t pe = header[0x3C] | (header[0x3D] << 8) | (header[0x3E] << 16) | ((uint32_t)header[0x3F] << 24);
  uint32_t tableEnd = 0;
  if (pe <= HEADER_BYTES - 0x18)
    tableEnd = pe + 0x18 + (header[pe + 0x14] | (header[pe + 0x15] << 8)) +
               40 * (header[pe + 6] | (header[pe + 7] << 8));
  if (tableEnd == 0 || tableEnd > HEADER_BYTES)
    return Refuse(archive, "the stub's headers lie beyond its first 4 KiB");
  unsigned characteristics = header[pe + 0x16] | (header[pe + 0x17] << 8);
  if (!(characteristics & LARGE_ADDRESS_AWARE)) {
    struct rlimit limit = {DEFAULT_ADDRESS_SPACE, DEFAULT_ADDRESS_SPACE};
    setrlimit(RLIMIT_AS, &limit);
  }

  CrcGenerateTable();
  DescriptorInStream file;
  DescriptorInStream_Init(&file, descriptor);
  file.position = PayloadOffset(header);
  CLookToRead look;
  LookToRead_CreateVTable(&look, False);
  look.realStream = &file.s;
  LookToRead_Init(&look);

  ISzAlloc alloc = {SzAlloc, SzFree};
  PayloadVerdict verdict = CheckPayload(&look.s, &alloc, TARGET_FOLDER_MAX_UNITS, NULL, NULL);
  char line[512];
  if (verdict.stage == STAGE_OPEN) {
    snprintf(line, sizeof line, "the installer cannot open it: %s (code %d)", ResultName(verdict.result),
             verdict.result);
    return Refuse(archive, line);
  }
  if (verdict.stage == STAGE_ITEMS || verdict.stage == STAGE_EXTRACT) {
    std::string name = ItemName(&look.s, PayloadOffset(header), verdict.item);
    if (verdict.stage == STAGE_ITEMS)
      snprintf(line, sizeof line,
               "item %u \"%s\" has no name, leaves the target folder, is no name Windows stores as given "
               "(a device name, a trailing dot or space, a character Windows refuses), or is too long for a "
               "%d-unit folder",
               verdict.item, name.c_str(), TARGET_FOLDER_MAX_UNITS);
    else
      snprintf(line, sizeof line, "the installer cannot unpack item %u \"%s\": %s (code %d)", verdict.item,
               name.c_str(), ResultName(verdict.result), verdict.result);
    return Refuse(archive, line);
  }
  close(descriptor);
  return 0;
}
