// installer-pack STUB.exe ARCHIVE.7z OUTPUT.exe [--no-size-check] [--progress]
//
// Writes the finished installer: the stub unchanged, then the 7z archive with
// its signature replaced by the installer's own, and the whole file's length
// in the stub's size field. Before the file gets its name, installer-verify
// (built beside this program for 32-bit x86 with the installer's own decoder)
// unpacks the payload in memory as the installer would, so what the installer
// would refuse on a user's machine, or could not hold in its memory, is
// refused here. With --progress, the share of the payload checked so far goes
// to stderr as lines "N%", for a caller to show.
#include <errno.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../package/package_layout.h"

typedef std::vector<unsigned char> Bytes;

// --progress: installer-verify reports how far its check has come.
static bool g_progress;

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

// Runs installer-verify from this program's folder on the written file; it
// prints its own one-line refusal. True when the installer would unpack it.
static bool VerifiedByInstallerDecoder(const std::string &installer, const char *archivePath)
{
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0)
    Fail(archivePath, "cannot find installer-verify: %s", strerror(errno));
  self[length] = 0;
  std::string verifier = self;
  verifier = verifier.substr(0, verifier.rfind('/') + 1) + "installer-verify";
  fflush(NULL);
  pid_t child = fork();
  if (child == 0) {
    execl(verifier.c_str(), verifier.c_str(), installer.c_str(), archivePath, g_progress ? "--progress" : (char *)NULL,
          (char *)NULL);
    fprintf(stderr, "installer-pack: %s: cannot run %s: %s\n", archivePath, verifier.c_str(), strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child)
    return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes beside the output, verifies and renames, so a failed write or a
// refused payload leaves no file.
static void WriteOutput(const char *path, const Bytes &data, const char *archivePath)
{
  std::string temporary = std::string(path) + ".partial";
  FILE *f = fopen(temporary.c_str(), "wb");
  if (!f)
    Fail(path, "cannot create: %s", strerror(errno));
  bool written = fwrite(data.data(), 1, data.size(), f) == data.size();
  written = (fclose(f) == 0) && written;
  if (written && !VerifiedByInstallerDecoder(temporary, archivePath)) {
    unlink(temporary.c_str());
    exit(1);
  }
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

  Bytes installer = stub;
  installer.insert(installer.end(), payload.begin(), payload.end());
  uint32_t field = sizeCheck ? (uint32_t)total : 0;
  for (int k = 0; k < 4; k++)
    installer[PACKAGE_SIZE_FIELD_OFFSET + k] = (unsigned char)(field >> (8 * k));
  // The linker's CheckSum covers the stub alone; the installer carries none (0).
  size_t checksum = U32(installer, 0x3C) + 0x18 + 0x40;
  if (U16(installer, U32(installer, 0x3C) + 0x14) >= 0x44)
    memset(&installer[checksum], 0, 4);
  WriteOutput(outputPath, installer, archivePath);

  printf("%s\nsize: %llu bytes\nMD5: %s\nSHA-256: %s\n", outputPath, (unsigned long long)total,
         Digest(EVP_md5(), installer).c_str(), Digest(EVP_sha256(), installer).c_str());
  return 0;
}
