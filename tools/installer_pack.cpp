// installer-pack STUB.exe ARCHIVE.7z OUTPUT.exe [--no-size-check] [--progress]
//
// Writes the finished installer: the stub, then the 7z archive with its
// signature replaced by the installer's own; the whole file's length in the
// stub's size field and the PE CheckSum over the whole file go in last. The
// archive passes through once, in pieces, a share of it on each of a few
// threads, so the memory this takes does not grow with the patch. Then
// installer-verify (built beside this program for 32-bit x86 with the
// installer's own decoder) unpacks the payload of the written file in memory
// as the installer would, while this program takes the file's MD5 and
// SHA-256 in one read of it; what the installer would refuse on a user's
// machine, or could not hold in its memory, is refused here, and only a
// checked file gets its name. With --progress, the share of the payload
// checked so far goes to stderr as lines "N%", for a caller to show.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../package/package_layout.h"
#include "file_digests.h"
#include "pe_checksum.h"

typedef std::vector<unsigned char> Bytes;

// Bytes read and written at a time: large enough for few system calls, small
// enough to stay in the processor's cache while the checksum reads them.
enum { PIECE_BYTES = 1 << 20 };
// Threads that copy the archive at most.
enum { COPY_THREADS_MAX = 4 };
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

// One copying thread's share of the archive, and what it found.
struct CopyShare {
  int archive, output;
  uint64_t from, to; // the share's archive offsets
  uint64_t outputOffset; // where the archive's first byte lands in the output
  uint64_t sum; // the share's part of the CheckSum, as it lies in the output
  int error; // errno of a failed read or write, or 0
  bool readFailed; // the error was the archive's
  bool ended; // the archive ended before the share did
  bool signature; // the share began at the archive's start, which had the 7z signature
};

// Copies the share in pieces, the 7z signature replaced by the installer's.
static void *CopyArchiveShare(void *p)
{
  CopyShare *share = (CopyShare *)p;
  std::vector<unsigned char> piece(PIECE_BYTES);
  for (uint64_t at = share->from; at < share->to && !share->error;) {
    size_t want = (size_t)std::min<uint64_t>(piece.size(), share->to - at);
    ssize_t got = pread(share->archive, piece.data(), want, (off_t)at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      share->error = errno;
      share->readFailed = true;
      break;
    }
    if (got == 0) {
      share->ended = true;
      break;
    }
    if (at == 0) {
      share->signature = (size_t)got >= PACKAGE_SIGNATURE_SIZE &&
                         memcmp(piece.data(), CustomarySevenZipSignature, PACKAGE_SIGNATURE_SIZE) == 0;
      if (!share->signature)
        break;
      memcpy(piece.data(), PackageSignature, PACKAGE_SIGNATURE_SIZE);
    }
    uint64_t where = share->outputOffset + at;
    share->sum = PeChecksumAdd(share->sum, piece.data(), (size_t)got, where);
    for (size_t done = 0; done < (size_t)got;) {
      ssize_t now = pwrite(share->output, piece.data() + done, (size_t)got - done, (off_t)(where + done));
      if (now < 0 && errno == EINTR)
        continue;
      if (now <= 0) {
        share->error = now < 0 ? errno : EIO;
        break;
      }
      done += (size_t)now;
    }
    at += (uint64_t)got;
  }
  return NULL;
}

// How many threads copy the archive: the processors this process may use,
// at most COPY_THREADS_MAX (more do not write faster into the page cache).
static unsigned CopyThreads()
{
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return 1;
  return (unsigned)std::max(1, std::min<int>(COPY_THREADS_MAX, CPU_COUNT(&allowed)));
}

// Writes the stub and the archive behind it to the open output and gives the
// output's length. The archive is copied by several threads at once, each a
// share of it, each summing what it writes; the stub goes in last, with the
// length in its size field and the CheckSum over every byte, so a file cut
// short anywhere has no valid header.
static uint64_t WriteInstaller(int output, Bytes &stub, int archive, uint64_t archiveSize, bool sizeCheck,
                               const char *archivePath, const char *outputPath)
{
  uint64_t total = stub.size() + archiveSize;
  unsigned threads = CopyThreads();
  std::vector<CopyShare> shares(threads);
  std::vector<pthread_t> started(threads);
  // Shares of whole pieces, so no piece is read in two.
  uint64_t pieces = (archiveSize + PIECE_BYTES - 1) / PIECE_BYTES;
  for (unsigned k = 0; k < threads; k++) {
    CopyShare &share = shares[k];
    share = CopyShare();
    // A descriptor of its own for each share, so the kernel reads ahead
    // in each share as in one file read from start to end.
    share.archive = k == 0 ? archive : open(archivePath, O_RDONLY | O_CLOEXEC);
    if (share.archive < 0)
      Fail(archivePath, "cannot open: %s", strerror(errno));
    posix_fadvise(share.archive, 0, 0, POSIX_FADV_SEQUENTIAL);
    share.output = output;
    share.from = std::min(archiveSize, pieces * k / threads * PIECE_BYTES);
    share.to = std::min(archiveSize, pieces * (k + 1) / threads * PIECE_BYTES);
    share.outputOffset = stub.size();
  }
  // The first share runs here; the others, when a thread cannot be had, too.
  std::vector<bool> threaded(threads);
  for (unsigned k = 1; k < threads; k++)
    threaded[k] = pthread_create(&started[k], NULL, CopyArchiveShare, &shares[k]) == 0;
  CopyArchiveShare(&shares[0]);
  for (unsigned k = 1; k < threads; k++)
    if (threaded[k])
      pthread_join(started[k], NULL);
    else
      CopyArchiveShare(&shares[k]);
  for (unsigned k = 1; k < threads; k++)
    close(shares[k].archive);

  // Whichever share began at the start (the first may be empty).
  bool signature = false;
  for (const CopyShare &share : shares)
    signature = signature || share.signature;
  if (!signature)
    Fail(archivePath, "does not start with the 7z signature");
  uint64_t sum = 0;
  for (const CopyShare &share : shares) {
    if (share.error)
      Fail(share.readFailed ? archivePath : outputPath, "cannot %s: %s", share.readFailed ? "read" : "write",
           strerror(share.error));
    sum += share.sum;
  }
  struct stat now;
  bool ended = false;
  for (const CopyShare &share : shares)
    ended = ended || share.ended;
  if (ended || fstat(archive, &now) != 0 || (uint64_t)now.st_size != archiveSize)
    Fail(archivePath, "changed in size while it was copied");

  size_t checksumAt = ChecksumOffset(stub);
  // The linker's CheckSum covers the stub alone.
  if (checksumAt)
    PutU32(&stub[checksumAt], 0);
  PutU32(&stub[PACKAGE_SIZE_FIELD_OFFSET], sizeCheck ? (uint32_t)total : 0);
  sum = PeChecksumAdd(sum, stub.data(), stub.size(), 0);
  if (checksumAt)
    PutU32(&stub[checksumAt], PeChecksumFinish(sum, (uint32_t)total));
  WriteAt(output, stub.data(), stub.size(), 0, outputPath);
  return total;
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
  int archive = open(archivePath, O_RDONLY | O_CLOEXEC);
  struct stat archiveStat;
  if (archive < 0 || fstat(archive, &archiveStat) != 0)
    Fail(archivePath, "cannot open: %s", strerror(errno));
  // Copied in shares at their offsets, so it must hold still.
  if (!S_ISREG(archiveStat.st_mode))
    Fail(archivePath, "not a regular file");
  // Refused before anything is written, when the length is known.
  uint64_t total = (uint64_t)stub.size() + (uint64_t)archiveStat.st_size;
  if (total >= (1ull << 32))
    Fail(outputPath, "the installer would be %llu bytes, 4 GiB or more", (unsigned long long)total);

  // Written beside the output and renamed once checked, so a failed write or
  // a refused payload leaves no file.
  std::string partial = std::string(outputPath) + ".partial";
  int output = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output < 0)
    Fail(outputPath, "cannot create: %s", strerror(errno));
  g_partial = partial;
  total = WriteInstaller(output, stub, archive, (uint64_t)archiveStat.st_size, sizeCheck, archivePath, outputPath);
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
