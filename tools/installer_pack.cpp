// installer-pack STUB.exe ARCHIVE.7z OUTPUT.exe [--no-size-check] [--progress]
//
// Writes the finished installer: the stub unchanged, then the 7z archive with
// its signature replaced by the installer's own, and the whole file's length
// in the stub's size field. The payload is first unpacked in memory with the
// installer's own decoder, so what the installer would refuse on a user's
// machine is refused here. With --progress, the share of the packed data
// checked so far goes to stderr as lines "N%", for a caller to show.
#include <errno.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../package/archive_items.h"
#include "../package/installer_limits.h"
#include "../package/package_layout.h"
#include "../package/sz_alloc.h"

extern "C" {
#include "7zCrc.h"
}

typedef std::vector<unsigned char> Bytes;

// --progress: packed bytes the decoder has read while unpacking, of how many,
// and the last percentage printed (-1 while the check is not running).
static bool g_progress = false;
static uint64_t g_progressRead = 0, g_progressTotal = 0;
static int g_progressShown = -1;

static void ShowProgress(size_t read)
{
  if (g_progressShown < 0)
    return;
  g_progressRead += read;
  int percent = g_progressRead >= g_progressTotal ? 100 : (int)(g_progressRead * 100 / g_progressTotal);
  if (percent != g_progressShown) {
    g_progressShown = percent;
    fprintf(stderr, "%d%%\n", percent);
    fflush(stderr);
  }
}

static void Fail(const char *file, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  fprintf(stderr, "installer-pack: %s: ", file);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static Bytes ReadWholeFile(const char *path)
{
  FILE *f = fopen(path, "rb");
  if (!f)
    Fail(path, "cannot open: %s", strerror(errno));
  Bytes data;
  unsigned char chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
    data.insert(data.end(), chunk, chunk + got);
  if (ferror(f))
    Fail(path, "cannot read: %s", strerror(errno));
  fclose(f);
  return data;
}

static uint32_t U16(const Bytes &b, size_t at) { return b[at] | (b[at + 1] << 8); }
static uint32_t U32(const Bytes &b, size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

static void CheckStub(const char *path, const Bytes &stub)
{
  enum { IMAGE_FILE_MACHINE_I386 = 0x14C, PE32_MAGIC = 0x10B };
  if (stub.size() < 0x80 || stub[0] != 'M' || stub[1] != 'Z')
    Fail(path, "not a PE32 i386 image (no MZ header)");
  uint64_t pe = U32(stub, 0x3C);
  if (pe + 0x18 + 2 > stub.size() || memcmp(&stub[pe], "PE\0\0", 4) != 0)
    Fail(path, "not a PE32 i386 image (no PE signature)");
  if (U16(stub, pe + 4) != IMAGE_FILE_MACHINE_I386 || U16(stub, pe + 0x18) != PE32_MAGIC)
    Fail(path, "not a PE32 i386 image (machine 0x%X, optional header magic 0x%X)", U16(stub, pe + 4),
         U16(stub, pe + 0x18));
  uint32_t sections = U16(stub, pe + 6);
  uint64_t tableEnd = pe + 0x18 + U16(stub, pe + 0x14) + 40ull * sections;
  if (sections == 0 || tableEnd > stub.size())
    Fail(path, "not a PE32 i386 image (section table outside the file)");
  uint32_t payload = PayloadOffset(stub.data());
  if (payload != stub.size())
    Fail(path, "the last section's raw data ends at %u, but the file has %zu bytes", payload, stub.size());
  if (PackageSizeField(stub.data()) != 0)
    Fail(path, "bytes 0x7C..0x7F are not zero (already packed?)");
}

// The payload in memory as the decoder's seekable input.
struct MemoryInStream {
  ISeekInStream s;
  const Bytes *data;
  size_t position;
};

static SRes MemoryRead(void *p, void *buffer, size_t *size)
{
  MemoryInStream *stream = (MemoryInStream *)p;
  size_t left = stream->data->size() - stream->position;
  if (*size > left)
    *size = left;
  memcpy(buffer, stream->data->data() + stream->position, *size);
  stream->position += *size;
  ShowProgress(*size);
  return SZ_OK;
}

static SRes MemorySeek(void *p, Int64 *position, ESzSeek origin)
{
  MemoryInStream *stream = (MemoryInStream *)p;
  Int64 base = origin == SZ_SEEK_SET ? 0 : origin == SZ_SEEK_CUR ? (Int64)stream->position : (Int64)stream->data->size();
  Int64 target = base + *position;
  if (target < 0 || target > (Int64)stream->data->size())
    return SZ_ERROR_READ;
  stream->position = (size_t)target;
  *position = target;
  return SZ_OK;
}

static const char *ResultName(SRes result)
{
  switch (result) {
  case SZ_ERROR_DATA: return "corrupt packed data";
  case SZ_ERROR_MEM: return "a block or header too large for memory";
  case SZ_ERROR_CRC: return "CRC mismatch";
  case SZ_ERROR_UNSUPPORTED: return "unsupported method, filter or encryption";
  case SZ_ERROR_INPUT_EOF: return "archive ends too early";
  case SZ_ERROR_FAIL: return "item data outside its block";
  case SZ_ERROR_ARCHIVE: return "malformed archive";
  case SZ_ERROR_NO_ARCHIVE: return "not a 7z archive";
  default: return "decoder error";
  }
}

// Opens the payload exactly as the installer does and unpacks every item.
static void VerifyPayload(const char *path, const Bytes &payload)
{
  ISzAlloc alloc = {SzAlloc, SzFree};
  MemoryInStream memory = {{MemoryRead, MemorySeek}, &payload, 0};
  CLookToRead look;
  LookToRead_CreateVTable(&look, False);
  look.realStream = &memory.s;
  LookToRead_Init(&look);

  CSzArEx db;
  SzArEx_Init(&db);
  SRes result = SzArEx_Open(&db, &look.s, &alloc, &alloc);
  if (result != SZ_OK) {
    SzArEx_Free(&db, &alloc);
    Fail(path, "the installer cannot open it: %s (code %d)", ResultName(result), result);
  }
  UInt32 bad = 0;
  if (CheckArchiveItems(&db, TARGET_FOLDER_MAX_UNITS, TARGET_PATH_UNITS, &bad) != SZ_OK) {
    std::string name;
    if (db.FileNameOffsets)
      for (size_t k = db.FileNameOffsets[bad]; k + 1 < db.FileNameOffsets[bad + 1]; k++) {
        unsigned unit = db.FileNames.data[2 * k] | (db.FileNames.data[2 * k + 1] << 8);
        name += unit < 0x80 ? (char)unit : '?';
      }
    SzArEx_Free(&db, &alloc);
    Fail(path, "item %u \"%s\" has no name, leaves the target folder, or is too long for a %d-unit folder", bad,
         name.c_str(), TARGET_FOLDER_MAX_UNITS);
  }
  // The blocks are read once each, in order: what is read from here on is
  // the packed data, whose size the start header gives as the next header's offset.
  if (g_progress) {
    g_progressTotal = 0;
    for (int k = 7; k >= 0; k--)
      g_progressTotal = (g_progressTotal << 8) | payload[12 + k];
    g_progressShown = 0;
    fprintf(stderr, "0%%\n");
  }
  UInt32 blockIndex = 0xFFFFFFFF;
  Byte *outBuffer = NULL;
  size_t outBufferSize = 0;
  for (UInt32 i = 0; i < db.db.NumFiles && result == SZ_OK; i++) {
    size_t offset = 0, size = 0;
    result = SzArEx_Extract(&db, &look.s, i, &blockIndex, &outBuffer, &outBufferSize, &offset, &size, &alloc, &alloc);
    if (result != SZ_OK) {
      SzFree(NULL, outBuffer);
      SzArEx_Free(&db, &alloc);
      Fail(path, "the installer cannot unpack item %u: %s (code %d)", i, ResultName(result), result);
    }
  }
  SzFree(NULL, outBuffer);
  SzArEx_Free(&db, &alloc);
  if (g_progress && g_progressShown != 100)
    fprintf(stderr, "100%%\n");
  g_progressShown = -1;
}

static std::string Digest(const EVP_MD *md, const Bytes &data)
{
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), value, &length, md, NULL);
  std::string hex;
  char two[3];
  for (unsigned k = 0; k < length; k++) {
    snprintf(two, sizeof two, "%02x", value[k]);
    hex += two;
  }
  return hex;
}

// Writes beside the output and renames, so a failed write leaves no file.
static void WriteOutput(const char *path, const Bytes &data)
{
  std::string temporary = std::string(path) + ".partial";
  FILE *f = fopen(temporary.c_str(), "wb");
  if (!f)
    Fail(path, "cannot create: %s", strerror(errno));
  bool written = fwrite(data.data(), 1, data.size(), f) == data.size();
  written = (fclose(f) == 0) && written;
  if (!written || rename(temporary.c_str(), path) != 0) {
    int error = errno;
    unlink(temporary.c_str());
    Fail(path, "cannot write: %s", strerror(error));
  }
  chmod(path, 0755);
}

int main(int argc, char **argv)
{
  bool sizeCheck = true;
  std::vector<const char *> paths;
  for (int k = 1; k < argc; k++) {
    if (strcmp(argv[k], "--no-size-check") == 0)
      sizeCheck = false;
    else if (strcmp(argv[k], "--progress") == 0)
      g_progress = true;
    else
      paths.push_back(argv[k]);
  }
  if (paths.size() != 3) {
    fprintf(stderr, "usage: installer-pack STUB.exe ARCHIVE.7z OUTPUT.exe [--no-size-check] [--progress]\n");
    return 2;
  }
  const char *stubPath = paths[0], *archivePath = paths[1], *outputPath = paths[2];

  Bytes stub = ReadWholeFile(stubPath);
  CheckStub(stubPath, stub);
  // Refuse an oversized result before reading the archive into memory.
  struct stat archiveStat;
  if (stat(archivePath, &archiveStat) != 0)
    Fail(archivePath, "cannot open: %s", strerror(errno));
  uint64_t total = (uint64_t)stub.size() + (uint64_t)archiveStat.st_size;
  if (total >= (1ull << 32))
    Fail(outputPath, "the installer would be %llu bytes, 4 GiB or more", (unsigned long long)total);
  Bytes payload = ReadWholeFile(archivePath);
  total = (uint64_t)stub.size() + payload.size();
  if (payload.size() < PACKAGE_SIGNATURE_SIZE || memcmp(payload.data(), CustomarySevenZipSignature, PACKAGE_SIGNATURE_SIZE) != 0)
    Fail(archivePath, "does not start with the 7z signature");
  memcpy(payload.data(), PackageSignature, PACKAGE_SIGNATURE_SIZE);
  CrcGenerateTable();
  VerifyPayload(archivePath, payload);


  Bytes installer = stub;
  installer.insert(installer.end(), payload.begin(), payload.end());
  uint32_t field = sizeCheck ? (uint32_t)total : 0;
  for (int k = 0; k < 4; k++)
    installer[PACKAGE_SIZE_FIELD_OFFSET + k] = (unsigned char)(field >> (8 * k));
  WriteOutput(outputPath, installer);

  printf("%s\nsize: %llu bytes\nMD5: %s\nSHA-256: %s\n", outputPath, (unsigned long long)total,
         Digest(EVP_md5(), installer).c_str(), Digest(EVP_sha256(), installer).c_str());
  return 0;
}
