// installer-pack STUB.exe ARCHIVE.7z OUTPUT.exe [--no-size-check] [--progress]
//
// Writes the finished installer: the stub, then the 7z archive with its
// signature replaced by the installer's own; the whole file's length in the
// stub's size field and the PE CheckSum over the whole file go in last. The
// archive passes through once, in pieces, so the memory this takes does not
// grow with the patch. Then installer-verify (built beside this program for
// 32-bit x86 with the installer's own decoder) unpacks the payload of the
// written file in memory as the installer would, while this program takes
// the file's MD5 and SHA-256; what the installer would refuse on a user's
// machine, or could not hold in its memory, is refused here, and only a
// checked file gets its name. With --progress, the share of the payload
// checked so far goes to stderr as lines "N%", for a caller to show.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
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
#include "pe_checksum.h"

typedef std::vector<unsigned char> Bytes;

// Bytes read and written at a time: large enough for few system calls, small
// enough to stay in the processor's cache while the checksum reads them.
enum { PIECE_BYTES = 1 << 20 };
// The optional header's CheckSum, from the PE signature.
enum { PE_CHECKSUM_FIELD = 0x18 + 0x40 };

// --progress: installer-verify reports how far its check has come.
static bool g_progress;
// The file being written before it gets its name; removed when packing fails.
static std::string g_partial;

static void Fail(const char *file, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  fprintf(stderr, "installer-pack: %s: ", file);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  if (!g_partial.empty())
    unlink(g_partial.c_str());
  exit(1);
}

// Reads until the buffer is full or the file ends; gives the bytes read.
static size_t ReadFull(int descriptor, unsigned char *buffer, size_t size, const char *path)
{
  size_t got = 0;
  while (got < size) {
    ssize_t now = read(descriptor, buffer + got, size - got);
    if (now < 0 && errno == EINTR)
      continue;
    if (now < 0)
      Fail(path, "cannot read: %s", strerror(errno));
    if (now == 0)
      break;
    got += (size_t)now;
  }
  return got;
}

static void WriteAt(int descriptor, const unsigned char *data, size_t size, uint64_t offset, const char *path)
{
  while (size > 0) {
    ssize_t now = pwrite(descriptor, data, size, (off_t)offset);
    if (now < 0 && errno == EINTR)
      continue;
    if (now <= 0)
      Fail(path, "cannot write: %s", now < 0 ? strerror(errno) : "nothing written");
    data += now;
    size -= (size_t)now;
    offset += (uint64_t)now;
  }
}

static Bytes ReadStub(const char *path)
{
  int descriptor = open(path, O_RDONLY);
  if (descriptor < 0)
    Fail(path, "cannot open: %s", strerror(errno));
  Bytes data;
  unsigned char piece[1 << 16];
  while (size_t got = ReadFull(descriptor, piece, sizeof piece, path))
    data.insert(data.end(), piece, piece + got);
  close(descriptor);
  return data;
}

static uint32_t U16(const Bytes &b, size_t at)
{
  return b[at] | (b[at + 1] << 8);
}
static uint32_t U32(const Bytes &b, size_t at)
{
  return U16(b, at) | (U16(b, at + 2) << 16);
}

static void PutU32(unsigned char *p, uint32_t value)
{
  for (int k = 0; k < 4; k++)
    p[k] = (unsigned char)(value >> (8 * k));
}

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

// Where the optional header's CheckSum lies, or 0 when the header is too
// short to hold one.
static size_t ChecksumOffset(const Bytes &stub)
{
  uint32_t pe = U32(stub, 0x3C);
  return U16(stub, pe + 0x14) >= PE_CHECKSUM_FIELD - 0x18 + 4 ? pe + PE_CHECKSUM_FIELD : 0;
}

// Writes the stub and the archive behind it to the open output and gives the
// output's length. The stub's size field and CheckSum are written as zeros
// first and set at the end, when the length and the sum over every byte are
// known; a zero field adds nothing to the sum, so the sum taken on the way
// holds for the final file once the size field's own value is added.
static uint64_t WriteInstaller(int output, Bytes &stub, int archive, bool sizeCheck, const char *archivePath,
                               const char *outputPath)
{
  size_t checksumAt = ChecksumOffset(stub);
  // The linker's CheckSum covers the stub alone.
  if (checksumAt)
    PutU32(&stub[checksumAt], 0);
  uint64_t sum = PeChecksumAdd(0, stub.data(), stub.size(), 0);
  WriteAt(output, stub.data(), stub.size(), 0, outputPath);

  std::vector<unsigned char> piece(PIECE_BYTES);
  uint64_t at = stub.size();
  for (;;) {
    size_t got = ReadFull(archive, piece.data(), piece.size(), archivePath);
    if (at == stub.size()) {
      if (got < PACKAGE_SIGNATURE_SIZE || memcmp(piece.data(), CustomarySevenZipSignature, PACKAGE_SIGNATURE_SIZE) != 0)
        Fail(archivePath, "does not start with the 7z signature");
      memcpy(piece.data(), PackageSignature, PACKAGE_SIGNATURE_SIZE);
    }
    if (got == 0)
      break;
    // The archive may have grown since it was measured, or be a pipe.
    if (at + got >= (1ull << 32))
      Fail(outputPath, "the installer would be 4 GiB or more");
    sum = PeChecksumAdd(sum, piece.data(), got, at);
    WriteAt(output, piece.data(), got, at, outputPath);
    at += got;
  }

  unsigned char field[4];
  PutU32(field, sizeCheck ? (uint32_t)at : 0);
  sum = PeChecksumAdd(sum, field, 4, PACKAGE_SIZE_FIELD_OFFSET);
  WriteAt(output, field, 4, PACKAGE_SIZE_FIELD_OFFSET, outputPath);
  if (checksumAt) {
    PutU32(field, PeChecksumFinish(sum, (uint32_t)at));
    WriteAt(output, field, 4, checksumAt, outputPath);
  }
  return at;
}

// Starts installer-verify from this program's folder on the written file; it
// prints its own one-line refusal.
static pid_t StartVerifier(const std::string &installer, const char *archivePath)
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
  if (child < 0)
    Fail(archivePath, "cannot run installer-verify: %s", strerror(errno));
  return child;
}

// True when the verifier found that the installer would unpack everything.
static bool Verified(pid_t child)
{
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static std::string Hex(const unsigned char *value, unsigned length)
{
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned k = 0; k < length; k++) {
    hex += DIGITS[value[k] >> 4];
    hex += DIGITS[value[k] & 15];
  }
  return hex;
}

// One digest's share of a piece, run beside the other's.
struct DigestPiece {
  EVP_MD_CTX *context;
  const unsigned char *data;
  size_t size;
  bool ok;
};

static void *UpdateDigest(void *p)
{
  DigestPiece *piece = (DigestPiece *)p;
  piece->ok = EVP_DigestUpdate(piece->context, piece->data, piece->size) == 1;
  return NULL;
}

// The written file's MD5 and SHA-256, both taken in one read of it, each
// piece digested by both at once on two threads (MD5 alone would take as
// long as the decoder's check). Gives the error number of a failed read, or 0.
static int DigestFile(const std::string &path, std::string *md5, std::string *sha256)
{
  int descriptor = open(path.c_str(), O_RDONLY);
  if (descriptor < 0)
    return errno;
  EVP_MD_CTX *contexts[2] = {EVP_MD_CTX_new(), EVP_MD_CTX_new()};
  const EVP_MD *kinds[2] = {EVP_md5(), EVP_sha256()};
  bool ok = contexts[0] && contexts[1];
  for (int k = 0; k < 2 && ok; k++)
    ok = EVP_DigestInit_ex(contexts[k], kinds[k], NULL) == 1;
  std::vector<unsigned char> piece(PIECE_BYTES);
  int error = 0;
  while (ok) {
    ssize_t got = read(descriptor, piece.data(), piece.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      error = errno;
    if (got <= 0)
      break;
    DigestPiece shares[2];
    for (int k = 0; k < 2; k++)
      shares[k] = {contexts[k], piece.data(), (size_t)got, false};
    pthread_t helper;
    bool helped = pthread_create(&helper, NULL, UpdateDigest, &shares[0]) == 0;
    if (!helped)
      UpdateDigest(&shares[0]);
    UpdateDigest(&shares[1]);
    if (helped)
      pthread_join(helper, NULL);
    ok = shares[0].ok && shares[1].ok;
  }
  std::string *out[2] = {md5, sha256};
  for (int k = 0; k < 2 && ok && !error; k++) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = EVP_DigestFinal_ex(contexts[k], value, &length) == 1;
    *out[k] = Hex(value, length);
  }
  EVP_MD_CTX_free(contexts[0]);
  EVP_MD_CTX_free(contexts[1]);
  close(descriptor);
  return error ? error : ok ? 0 : EIO;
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

  Bytes stub = ReadStub(stubPath);
  CheckStub(stubPath, stub);
  int archive = open(archivePath, O_RDONLY);
  struct stat archiveStat;
  if (archive < 0 || fstat(archive, &archiveStat) != 0)
    Fail(archivePath, "cannot open: %s", strerror(errno));
  // Refused before anything is written, when the length is known.
  uint64_t total = (uint64_t)stub.size() + (uint64_t)archiveStat.st_size;
  if (total >= (1ull << 32))
    Fail(outputPath, "the installer would be %llu bytes, 4 GiB or more", (unsigned long long)total);
  posix_fadvise(archive, 0, 0, POSIX_FADV_SEQUENTIAL);

  // Written beside the output and renamed once checked, so a failed write or
  // a refused payload leaves no file.
  std::string partial = std::string(outputPath) + ".partial";
  int output = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (output < 0)
    Fail(outputPath, "cannot create: %s", strerror(errno));
  g_partial = partial;
  total = WriteInstaller(output, stub, archive, sizeCheck, archivePath, outputPath);
  close(archive);
  if (close(output) != 0)
    Fail(outputPath, "cannot write: %s", strerror(errno));

  // The digests are taken from the file as the check reads it, side by side.
  pid_t verifier = StartVerifier(partial, archivePath);
  std::string md5, sha256;
  int digestError = DigestFile(partial, &md5, &sha256);
  if (!Verified(verifier)) {
    unlink(partial.c_str());
    return 1;
  }
  if (digestError)
    Fail(outputPath, "cannot read back: %s", strerror(digestError));
  if (rename(partial.c_str(), outputPath) != 0)
    Fail(outputPath, "cannot write: %s", strerror(errno));
  g_partial.clear();
  chmod(outputPath, 0755);

  printf("%s\nsize: %llu bytes\nMD5: %s\nSHA-256: %s\n", outputPath, (unsigned long long)total, md5.c_str(),
         sha256.c_str());
  return 0;
}
