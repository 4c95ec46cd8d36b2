// installer-verify INSTALLER.exe ARCHIVE_NAME [--progress]
//
// The packer's check of a finished installer, built for 32-bit x86 with the
// installer's own patched decoder, so size_t, the decoder's limits and the
// address space are those of the installer on a user's machine. It reads the
// payload in place after the executable, as the worker does, checks the items
// and unpacks every item into memory. Exit 0 when the installer would unpack
// it all; otherwise one line "installer-pack: ARCHIVE_NAME: reason", exit 1.
// With --progress, the share of the payload read so far goes to stderr as
// lines "N%" (the blocks are read once each, in order).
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

// --progress: payload bytes to read, bytes read, and the percentage last shown
// (-1: none).
static UInt64 g_progressTotal;
static UInt64 g_progressRead;
static int g_progressShown = -1;

// The payload file as the decoder reads it, counting what it reads.
struct ProgressInStream {
  ISeekInStream s;
  ISeekInStream *file;
};

static void ShowProgress(int percent)
{
  if (g_progressShown < 0 || percent <= g_progressShown)
    return;
  g_progressShown = percent;
  fprintf(stderr, "%d%%\n", percent);
}

static SRes ProgressRead(void *p, void *buffer, size_t *size)
{
  ProgressInStream *stream = (ProgressInStream *)p;
  SRes result = stream->file->Read(stream->file, buffer, size);
  g_progressRead += *size;
  if (g_progressTotal > 0)
    ShowProgress((int)(g_progressRead >= g_progressTotal ? 100 : g_progressRead * 100 / g_progressTotal));
  return result;
}

static SRes ProgressSeek(void *p, Int64 *position, ESzSeek origin)
{
  ProgressInStream *stream = (ProgressInStream *)p;
  return stream->file->Seek(stream->file, position, origin);
}

static const char *ResultName(SRes result)
{
  switch (result) {
  case SZ_ERROR_DATA:
    return "corrupt packed data";
  case SZ_ERROR_MEM:
    return "a block or header too large for the installer's memory";
  case SZ_ERROR_CRC:
    return "CRC mismatch";
  case SZ_ERROR_UNSUPPORTED:
    return "unsupported method, filter, encryption or count";
  case SZ_ERROR_INPUT_EOF:
    return "archive ends too early";
  case SZ_ERROR_READ:
    return "cannot be read";
  case SZ_ERROR_FAIL:
    return "item data outside its block";
  case SZ_ERROR_ARCHIVE:
    return "malformed archive";
  case SZ_ERROR_NO_ARCHIVE:
    return "not a 7z archive";
  default:
    return "decoder error";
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
  bool progress = argc == 4 && strcmp(argv[3], "--progress") == 0;
  if (argc != 3 && !progress) {
    fprintf(stderr, "usage: installer-verify INSTALLER.exe ARCHIVE_NAME [--progress]\n");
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
    tableEnd =
        pe + 0x18 + (header[pe + 0x14] | (header[pe + 0x15] << 8)) + 40 * (header[pe + 6] | (header[pe + 7] << 8));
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
  ProgressInStream counted = {{ProgressRead, ProgressSeek}, &file.s};
  look.realStream = &counted.s;
  LookToRead_Init(&look);
  if (progress) {
    off_t end = lseek(descriptor, 0, SEEK_END);
    g_progressTotal = end > (off_t)file.position ? (UInt64)end - file.position : 0;
    g_progressShown = 0;
    fprintf(stderr, "0%%\n");
  }

  ISzAlloc alloc = {SzAlloc, SzFree};
  PayloadVerdict verdict = CheckPayload(&look.s, &alloc, TARGET_FOLDER_MAX_UNITS, NULL, NULL);
  // Reading a refused item's name again is no progress.
  int shown = g_progressShown;
  g_progressShown = -1;
  char line[512];
  if (verdict.stage == STAGE_OPEN) {
    snprintf(line, sizeof line, "the installer cannot open it: %s (code %d)", ResultName(verdict.result),
             verdict.result);
    return Refuse(archive, line);
  }
  if (verdict.stage == STAGE_ITEMS || verdict.stage == STAGE_EXTRACT) {
    std::string name = ItemName(&look.s, PayloadOffset(header), verdict.item);
    if (verdict.stage == STAGE_ITEMS && verdict.result == SZ_ERROR_UNSUPPORTED)
      snprintf(line, sizeof line,
               "item %u \"%s\" is an anti-item (an update archive's order to delete a file) or a symbolic "
               "link, which the installer does not install (code %d)",
               verdict.item, name.c_str(), verdict.result);
    else if (verdict.stage == STAGE_ITEMS && verdict.result == SZ_ERROR_MEM)
      snprintf(line, sizeof line,
               "item %u \"%s\" lies in a block larger than the %d MiB the installer holds in "
               "memory (code %d)",
               verdict.item, name.c_str(), BLOCK_BYTES_MAX >> 20, verdict.result);
    else if (verdict.stage == STAGE_ITEMS)
      snprintf(line, sizeof line,
               "item %u \"%s\" has no name, leaves the target folder, is no name Windows stores as given "
               "(a device name, a trailing dot or space, a character Windows refuses, a backslash), or is too "
               "long for a %d-unit folder",
               verdict.item, name.c_str(), TARGET_FOLDER_MAX_UNITS);
    else
      snprintf(line, sizeof line, "the installer cannot unpack item %u \"%s\": %s (code %d)", verdict.item,
               name.c_str(), ResultName(verdict.result), verdict.result);
    return Refuse(archive, line);
  }
  close(descriptor);
  g_progressShown = shown;
  ShowProgress(100);
  return 0;
}
