#include "file_digests.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <vector>

// Bytes read at a time.
enum { DIGEST_PIECE_BYTES = 1 << 20 };
// Pieces read ahead of the slower digest: reading never waits on a digest
// until it is this far ahead.
enum { PIECES_IN_FLIGHT = 8 };
// MD5 and SHA-256.
enum { DIGEST_LANES = 2 };

// One digest's thread and how far it has come.
struct DigestLane {
  EVP_MD_CTX *context;
  unsigned long long next; // the next piece it digests
  bool ok;
};

// The pieces, each with its length, filled by the reader in turn.
static unsigned char *g_pieces[PIECES_IN_FLIGHT];
static size_t g_pieceSizes[PIECES_IN_FLIGHT];
// Pieces handed to the digests so far; the last has been handed when g_done.
static unsigned long long g_handed;
static bool g_done;
// The two digests.
static DigestLane g_lanes[DIGEST_LANES];
// Guards g_handed, g_done and every lane's next; changes are broadcast.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;

static void *RunLane(void *p)
{
  DigestLane *lane = (DigestLane *)p;
  pthread_mutex_lock(&g_lock);
  for (;;) {
    while (lane->next == g_handed && !g_done)
      pthread_cond_wait(&g_changed, &g_lock);
    if (lane->next == g_handed)
      break;
    unsigned slot = lane->next % PIECES_IN_FLIGHT;
    pthread_mutex_unlock(&g_lock);
    // A lane that failed stops digesting but keeps taking pieces, so the
    // reader never waits on it.
    if (lane->ok)
      lane->ok = EVP_DigestUpdate(lane->context, g_pieces[slot], g_pieceSizes[slot]) == 1;
    pthread_mutex_lock(&g_lock);
    lane->next++;
    pthread_cond_broadcast(&g_changed);
  }
  pthread_mutex_unlock(&g_lock);
  return NULL;
}

// Waits until no lane still needs the piece that the next one replaces.
static void WaitForSlot()
{
  pthread_mutex_lock(&g_lock);
  for (;;) {
    bool free = true;
    for (int k = 0; k < DIGEST_LANES; k++)
      free = free && g_lanes[k].next + PIECES_IN_FLIGHT > g_handed;
    if (free)
      break;
    pthread_cond_wait(&g_changed, &g_lock);
  }
  pthread_mutex_unlock(&g_lock);
}

static void Hand(size_t size, bool last)
{
  pthread_mutex_lock(&g_lock);
  if (size) {
    g_pieceSizes[g_handed % PIECES_IN_FLIGHT] = size;
    g_handed++;
  }
  g_done = last;
  pthread_cond_broadcast(&g_changed);
  pthread_mutex_unlock(&g_lock);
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

// Reads the file into the pieces in turn until it ends; gives 0 or errno.
static int ReadPieces(int descriptor)
{
  for (;;) {
    WaitForSlot();
    unsigned char *piece = g_pieces[g_handed % PIECES_IN_FLIGHT];
    ssize_t got = read(descriptor, piece, DIGEST_PIECE_BYTES);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno;
    if (got == 0)
      return 0;
    Hand((size_t)got, false);
  }
}

int DigestFile(const std::string &path, std::string *md5, std::string *sha256)
{
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    return errno;
  posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> storage((size_t)DIGEST_PIECE_BYTES * PIECES_IN_FLIGHT);
  for (int k = 0; k < PIECES_IN_FLIGHT; k++)
    g_pieces[k] = storage.data() + (size_t)k * DIGEST_PIECE_BYTES;
  const EVP_MD *kinds[DIGEST_LANES] = {EVP_md5(), EVP_sha256()};
  g_handed = 0;
  g_done = false;
  pthread_t threads[DIGEST_LANES];
  bool started[DIGEST_LANES] = {};
  bool ok = true;
  for (int k = 0; k < DIGEST_LANES; k++) {
    g_lanes[k].context = EVP_MD_CTX_new();
    g_lanes[k].next = 0;
    g_lanes[k].ok = g_lanes[k].context && EVP_DigestInit_ex(g_lanes[k].context, kinds[k], NULL) == 1;
    ok = ok && g_lanes[k].ok;
  }
  for (int k = 0; k < DIGEST_LANES && ok; k++)
    ok = started[k] = pthread_create(&threads[k], NULL, RunLane, &g_lanes[k]) == 0;
  // A lane without its thread would never take a piece: nothing is read then.
  int error = ok ? ReadPieces(descriptor) : EIO;
  Hand(0, true);
  for (int k = 0; k < DIGEST_LANES; k++)
    if (started[k])
      pthread_join(threads[k], NULL);
  std::string *out[DIGEST_LANES] = {md5, sha256};
  for (int k = 0; k < DIGEST_LANES; k++) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && g_lanes[k].ok && EVP_DigestFinal_ex(g_lanes[k].context, value, &length) == 1;
    if (ok)
      *out[k] = Hex(value, length);
    EVP_MD_CTX_free(g_lanes[k].context);
  }
  close(descriptor);
  return error ? error : ok ? 0 : EIO;
}
