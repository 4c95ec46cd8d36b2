// Round-trip fuzz target: the input chooses files (their contents and
// sizes) and coder settings; the SDK's own LZMA and LZMA2 encoders (with the
// x86 and ARM filters' encoding side) pack them, a minimal 7z header is
// written around the packed streams, and the worker's road (look stream,
// block cache, item checks) unpacks the result. Every payload made here is
// valid, so a refusal is a finding, and so is any byte that differs from
// what went in. Built 32-bit with the sanitizers like the payload target.
//
// The input, read front to back (missing bytes read as 0):
//   settings  5 bytes: method and filter, level and end mark, lc, lp and
//             the fit's distance, pb, dictionary and whether the first
//             block is fitted (its last file grown or cut until the packed
//             stream ends 1 to 6 bytes past a look boundary), file count
//             and layout (solid or a block per file, CRCs, empty files in
//             a block or as empty items, contents up to 96 KiB or, for 7
//             in the top 3 bits, 2 MiB)
//   shape     1 byte: attributes for every other item (bit 0), an anti-item
//             after the files (bit 1, which the installer must refuse),
//             the header LZMA-packed as 7-Zip packs it (bit 2), and for
//             28-31 in the top 5 bits, 496 one-byte files per unit above 27
//             after the others, in the first block (up to 1,984 items in
//             one block; rare, since they make a run slow)
//   per file  operations until an end operation:
//             0 LEN BYTES...  the next LEN + 1 input bytes
//             1 COUNT SPAN    the last SPAN + 1 bytes again, COUNT + 1 times
//             2 LEN           (LEN + 1) << shift bytes of noise
//             3               end of this file
//             (the operation's upper bits give the noise shift, 0-5)
// so a short input can make files of megabytes, past the look stream's
// 16 KiB and LZMA2's chunk limits.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../package/installer_limits.h"
#include "../package/sz_alloc.h"
#include "../tools/payload_check.h"

extern "C" {
#include "7zCrc.h"
#include "Bra.h"
#include "CpuArch.h"
#include "Lzma2Enc.h"
#include "LzmaEnc.h"
}

// All files together stay below this, many times the look stream's 16 KiB
// and past LZMA2's 64 KiB of packed data per chunk, so most runs are short;
// inputs that ask for it go just past LZMA2's 2 MiB of unpacked data per
// chunk, but their noise (slow to pack, and in LZMA2 it ends chunks at 64
// KiB packed long before) stays below CONTENT_MAX.
static const size_t CONTENT_MAX = (size_t)96 << 10;
static const size_t LARGE_CONTENT_MAX = ((size_t)2 << 20) + ((size_t)64 << 10);
// Blocks larger than this are packed at a fast level: the slow levels'
// parsing takes tens of milliseconds per 64 KiB, and past the first look
// boundary it changes nothing the decoder's stream handling depends on.
static const size_t FAST_LEVEL_ABOVE = (size_t)24 << 10;
// At most this many files from the input's operations, and one-byte files
// after them per unit of the shape's top bits above SMALL_FILES_FROM_UNIT.
static const unsigned FILES_MAX = 4;
static const unsigned SMALL_FILES_FROM_UNIT = 27;
static const unsigned SMALL_FILES_PER_UNIT = 496;
// Attribute values given to every other item: Windows ones and Unix-made
// ones (a POSIX mode above 0x8000), none of them a link.
static const UInt32 ATTRIBUTES[] = {0x20, 0x21, 0x81A48020, 0x81248021, 0x80, 0x06};
// The installer's signature, in place of 7z's.
static const Byte PACKAGE_SIGNATURE[6] = {0x7A, 0x37, 0xBC, 0xAF, 0x27, 0x1C};

// 7z header property ids.
enum {
  K_END = 0x00,
  K_HEADER = 0x01,
  K_MAIN_STREAMS = 0x04,
  K_FILES_INFO = 0x05,
  K_PACK_INFO = 0x06,
  K_UNPACK_INFO = 0x07,
  K_SUBSTREAMS_INFO = 0x08,
  K_SIZE = 0x09,
  K_CRC = 0x0A,
  K_FOLDER = 0x0B,
  K_CODERS_UNPACK_SIZE = 0x0C,
  K_NUM_UNPACK_STREAM = 0x0D,
  K_EMPTY_STREAM = 0x0E,
  K_EMPTY_FILE = 0x0F,
  K_ANTI = 0x10,
  K_NAME = 0x11,
  K_ATTRIBUTES = 0x15,
  K_ENCODED_HEADER = 0x17
};
enum Method { METHOD_COPY, METHOD_LZMA, METHOD_LZMA2 };
enum Filter { FILTER_NONE, FILTER_BCJ, FILTER_ARM };

// Reads the input front to back; past its end every byte is 0.
struct InputReader {
  const uint8_t *data;
  size_t size;
  size_t at;
};

static unsigned NextByte(InputReader *in)
{
  return in->at < in->size ? in->data[in->at++] : 0;
}

static unsigned NextWord(InputReader *in)
{
  unsigned low = NextByte(in);
  return low | (NextByte(in) << 8);
}

struct Settings {
  Method method;
  Filter filter;
  int level;
  bool endMark;
  int lc, lp, pb;
  UInt32 dictionary;
  unsigned files;
  bool solid;
  bool crcs;
  bool emptyInBlock;
  size_t contentMax;
  bool fit; // the first block's packed stream is made to end at
  size_t fitPast; // this many bytes past a look boundary
  bool attributes; // every other item has attributes; the rest have none
  bool anti; // an anti-item follows the files
  bool encodedHeader;
  unsigned smallFiles;
};

static Settings ReadSettings(InputReader *in)
{
  Settings s;
  unsigned b = NextByte(in);
  s.method = (Method)(b % 3);
  s.filter = (Filter)(b / 3 % 3);
  b = NextByte(in);
  s.level = b % 10;
  s.endMark = (b >> 4) & 1;
  b = NextByte(in);
  s.lc = b % 5;
  s.lp = b / 5 % 5;
  s.fitPast = 1 + b / 25 % 6;
  b = NextByte(in);
  s.pb = b % 5;
  s.dictionary = (UInt32)1 << (12 + b / 5 % 9);
  s.fit = b >= 0x80;
  b = NextByte(in);
  s.files = 1 + b % FILES_MAX;
  s.solid = (b >> 2) & 1;
  s.crcs = (b >> 3) & 1;
  s.emptyInBlock = (b >> 4) & 1;
  s.contentMax = (b >> 5) == 7 ? LARGE_CONTENT_MAX : CONTENT_MAX;
  if (s.method == METHOD_LZMA2 && s.lc + s.lp > 4)
    s.lp = 4 - s.lc;
  b = NextByte(in);
  s.attributes = b & 1;
  s.anti = (b >> 1) & 1;
  s.encodedHeader = (b >> 2) & 1;
  s.smallFiles = (b >> 3) > SMALL_FILES_FROM_UNIT ? ((b >> 3) - SMALL_FILES_FROM_UNIT) * SMALL_FILES_PER_UNIT : 0;
  return s;
}

// Appends a file's contents as the input's operations say.
static void ReadContents(InputReader *in, size_t contentMax, std::vector<Byte> *file, size_t *total, size_t *noiseTotal)
{
  for (;;) {
    unsigned op = NextByte(in);
    if (in->at >= in->size && op == 0)
      return;
    size_t room = contentMax - *total;
    size_t length = 0;
    switch (op & 3) {
    case 0: {
      length = NextByte(in) + 1;
      if (length > in->size - in->at)
        length = in->size - in->at;
      if (length > room)
        length = room;
      file->insert(file->end(), in->data + in->at, in->data + in->at + length);
      in->at += length;
      break;
    }
    case 1: {
      size_t count = NextWord(in) + 1, span = NextByte(in) + 1;
      if (span > file->size())
        span = file->size();
      if (span == 0)
        break;
      length = count * span > room ? room : count * span;
      size_t from = file->size() - span;
      for (size_t i = 0; i < length; i++)
        file->push_back((*file)[from + i]);
      break;
    }
    case 2: {
      length = (size_t)(NextWord(in) + 1) << ((op >> 2) % 6);
      if (length > room)
        length = room;
      if (length > CONTENT_MAX - *noiseTotal)
        length = CONTENT_MAX - *noiseTotal;
      *noiseTotal += length;
      UInt32 x = 0x9E3779B9u ^ (UInt32)(in->at * 2654435761u) ^ op;
      for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        file->push_back((Byte)(x >> 11));
      }
      break;
    }
    default:
      return;
    }
    *total += length;
  }
}

// Output of the encoders: a growing byte vector.
struct VectorOutStream {
  ISeqOutStream s;
  std::vector<Byte> *out;
};

static size_t VectorWrite(void *p, const void *data, size_t size)
{
  VectorOutStream *stream = (VectorOutStream *)p;
  stream->out->insert(stream->out->end(), (const Byte *)data, (const Byte *)data + size);
  return size;
}

// Input of the LZMA2 encoder: bytes in memory.
struct BytesInStream {
  ISeqInStream s;
  const Byte *data;
  size_t left;
};

static SRes BytesRead(void *p, void *buffer, size_t *size)
{
  BytesInStream *stream = (BytesInStream *)p;
  if (*size > stream->left)
    *size = stream->left;
  if (*size == 0)
    return SZ_OK;
  memcpy(buffer, stream->data, *size);
  stream->data += *size;
  stream->left -= *size;
  return SZ_OK;
}

static CLzmaEncProps LzmaProps(const Settings &s, size_t size)
{
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = size > FAST_LEVEL_ABOVE && s.level > 1 ? 1 : s.level;
  props.dictSize = s.dictionary;
  props.lc = s.lc;
  props.lp = s.lp;
  props.pb = s.pb;
  props.writeEndMark = s.endMark;
  props.numThreads = 1;
  return props;
}

// Packs data with the chosen method; props gets the coder's properties.
// False when the encoder refuses (no finding: the settings were not valid).
static bool Encode(const Settings &s, const std::vector<Byte> &data, std::vector<Byte> *packed,
                   std::vector<Byte> *props)
{
  ISzAlloc alloc = {SzAlloc, SzFree};
  packed->clear();
  props->clear();
  if (s.method == METHOD_COPY) {
    *packed = data;
    return true;
  }
  if (s.method == METHOD_LZMA) {
    CLzmaEncHandle encoder = LzmaEnc_Create(&alloc);
    CLzmaEncProps p = LzmaProps(s, data.size());
    bool done = encoder && LzmaEnc_SetProps(encoder, &p) == SZ_OK;
    if (done) {
      Byte header[LZMA_PROPS_SIZE];
      SizeT headerSize = sizeof header;
      done = LzmaEnc_WriteProperties(encoder, header, &headerSize) == SZ_OK;
      props->assign(header, header + headerSize);
    }
    if (done) {
      SizeT packedSize = data.size() + data.size() / 8 + 4096;
      packed->resize(packedSize);
      done = LzmaEnc_MemEncode(encoder, packed->data(), &packedSize, data.data(), data.size(), s.endMark, NULL, &alloc,
                               &alloc) == SZ_OK;
      packed->resize(packedSize);
    }
    if (encoder)
      LzmaEnc_Destroy(encoder, &alloc, &alloc);
    return done;
  }
  CLzma2EncHandle encoder = Lzma2Enc_Create(&alloc, &alloc);
  CLzma2EncProps p;
  Lzma2EncProps_Init(&p);
  p.lzmaProps = LzmaProps(s, data.size());
  p.numBlockThreads = 1;
  p.numTotalThreads = 1;
  bool done = encoder && Lzma2Enc_SetProps(encoder, &p) == SZ_OK;
  if (done) {
    props->push_back(Lzma2Enc_WriteProperties(encoder));
    VectorOutStream out = {{VectorWrite}, packed};
    BytesInStream in = {{BytesRead}, data.data(), data.size()};
    done = Lzma2Enc_Encode(encoder, &out.s, &in.s, NULL) == SZ_OK;
  }
  if (encoder)
    Lzma2Enc_Destroy(encoder);
  return done;
}

// The look stream hands over at most the rest of its buffer per read.
static const size_t LOOK_BYTES = 16384;
// Where each packed stream's end fell last (only written, so the branches
// below stay apart).
static volatile size_t g_endPastBoundary;

// Steers the fuzzer towards packed streams whose last bytes (LZMA2's end
// byte, an LZMA end mark) fall just past a look boundary, the place the
// decoder's reads split them: each distance is a branch of its own, and
// with -use_value_profile=1 the fuzzer also sees how near a stream came.
static void NoteStreamEnd(size_t packedSize)
{
  if (packedSize < LOOK_BYTES)
    return;
  switch (packedSize % LOOK_BYTES) {
  case 0:
    g_endPastBoundary = 0;
    break;
  case 1:
    g_endPastBoundary = 1;
    break;
  case 2:
    g_endPastBoundary = 2;
    break;
  case 3:
    g_endPastBoundary = 3;
    break;
  case 4:
    g_endPastBoundary = 4;
    break;
  case 5:
    g_endPastBoundary = 5;
    break;
  case 6:
    g_endPastBoundary = 6;
    break;
  default:
    break;
  }
}

// Tries at most this many lengths to make a packed stream end where asked.
static const int FIT_ATTEMPTS = 4;

static void AppendNoise(std::vector<Byte> *file, size_t length, UInt32 sequence)
{
  UInt32 x = 0x9E3779B9u ^ sequence * 2654435761u;
  for (size_t i = 0; i < length; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    file->push_back((Byte)(x >> 11));
  }
}

// Joins a block's files, applies the filter's encoding side and packs them.
static bool PackBlock(const Settings &s, const std::vector<std::vector<Byte>> &files,
                      const std::vector<unsigned> &block, std::vector<Byte> *unpacked, std::vector<Byte> *packed,
                      std::vector<Byte> *props)
{
  unpacked->clear();
  for (unsigned i : block)
    unpacked->insert(unpacked->end(), files[i].begin(), files[i].end());
  std::vector<Byte> filtered = *unpacked;
  if (s.filter == FILTER_BCJ) {
    UInt32 state;
    x86_Convert_Init(state);
    x86_Convert(filtered.data(), filtered.size(), 0, &state, 1);
  } else if (s.filter == FILTER_ARM) {
    ARM_Convert(filtered.data(), filtered.size(), 0, 1);
  }
  return Encode(s, filtered, packed, props);
}

// 7z's variable-length number.
static void PutNumber(std::vector<Byte> *out, UInt64 value)
{
  int extra = 0;
  while (extra < 8 && value >= ((UInt64)1 << (7 * (extra + 1))))
    extra++;
  if (extra == 0) {
    out->push_back((Byte)value);
    return;
  }
  Byte first = (Byte)(0xFF00 >> extra);
  if (extra < 8)
    first |= (Byte)(value >> (8 * extra));
  out->push_back(first);
  for (int i = 0; i < extra; i++)
    out->push_back((Byte)(value >> (8 * i)));
}

static void PutUInt32(std::vector<Byte> *out, UInt32 value)
{
  for (int i = 0; i < 4; i++)
    out->push_back((Byte)(value >> (8 * i)));
}

static void PutBits(std::vector<Byte> *out, const std::vector<bool> &bits)
{
  size_t start = out->size();
  out->resize(start + (bits.size() + 7) / 8);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i])
      (*out)[start + i / 8] |= (Byte)(0x80 >> (i % 8));
}

// One block's coders as the installer's reader expects them: the main coder
// first, a filter behind it bound to its output.
static void PutFolder(std::vector<Byte> *out, const Settings &s, const std::vector<Byte> &props)
{
  static const Byte LZMA_ID[3] = {3, 1, 1}, LZMA2_ID[1] = {0x21}, COPY_ID[1] = {0};
  static const Byte BCJ_ID[4] = {3, 3, 1, 3}, ARM_ID[4] = {3, 3, 5, 1};
  PutNumber(out, s.filter == FILTER_NONE ? 1 : 2);
  const Byte *id = s.method == METHOD_COPY ? COPY_ID : s.method == METHOD_LZMA ? LZMA_ID : LZMA2_ID;
  size_t idSize = s.method == METHOD_LZMA ? 3 : 1;
  out->push_back((Byte)(idSize | (props.empty() ? 0 : 0x20)));
  out->insert(out->end(), id, id + idSize);
  if (!props.empty()) {
    PutNumber(out, props.size());
    out->insert(out->end(), props.begin(), props.end());
  }
  if (s.filter != FILTER_NONE) {
    out->push_back(4);
    const Byte *filterId = s.filter == FILTER_BCJ ? BCJ_ID : ARM_ID;
    out->insert(out->end(), filterId, filterId + 4);
    PutNumber(out, 1); // bound: the filter's input is the main coder's output
    PutNumber(out, 0);
  }
}

// Packs the header with LZMA behind the archive's data, as 7-Zip does by
// default, and puts the encoded header's description in its place.
static bool PackHeader(std::vector<Byte> *archive, std::vector<Byte> *header)
{
  Settings h = {};
  h.method = METHOD_LZMA;
  h.filter = FILTER_NONE;
  h.level = 5;
  h.lc = 3;
  h.pb = 2;
  h.dictionary = (UInt32)1 << 20;
  std::vector<Byte> packed, props;
  if (!Encode(h, *header, &packed, &props))
    return false;
  UInt64 packedAt = archive->size() - 32;
  archive->insert(archive->end(), packed.begin(), packed.end());
  std::vector<Byte> outer;
  outer.push_back(K_ENCODED_HEADER);
  outer.push_back(K_PACK_INFO);
  PutNumber(&outer, packedAt);
  PutNumber(&outer, 1);
  outer.push_back(K_SIZE);
  PutNumber(&outer, packed.size());
  outer.push_back(K_END);
  outer.push_back(K_UNPACK_INFO);
  outer.push_back(K_FOLDER);
  PutNumber(&outer, 1);
  outer.push_back(0);
  PutFolder(&outer, h, props);
  outer.push_back(K_CODERS_UNPACK_SIZE);
  PutNumber(&outer, header->size());
  outer.push_back(K_CRC);
  outer.push_back(1);
  PutUInt32(&outer, CrcCalc(header->data(), header->size()));
  outer.push_back(K_END);
  outer.push_back(K_END);
  *header = outer;
  return true;
}

// Expected files (in item order) and where the comparison stands.
struct Expected {
  std::vector<std::vector<Byte>> files; // only the items the worker writes
  std::vector<bool> attribDefined; // per file, as the header says
  std::vector<UInt32> attrib;
  size_t next;
};

static void CompareItem(const CSzFileItem *item, const Byte *data, size_t size, void *context)
{
  Expected *expected = (Expected *)context;
  if (expected->next >= expected->files.size()) {
    fprintf(stderr, "item %zu unpacked, only %zu files went in\n", expected->next, expected->files.size());
    abort();
  }
  // The header never gives a time; attributes only where it says so. The
  // allocator fills blocks with garbage, so a field nothing set shows.
  bool defined = expected->attribDefined[expected->next];
  UInt32 attrib = defined ? expected->attrib[expected->next] : 0;
  if (item->AttribDefined != defined || item->Attrib != attrib || item->MTimeDefined != 0 || item->IsAnti != 0) {
    fprintf(stderr, "item %zu: attributes %u 0x%X, time %u, anti %u; want attributes %u 0x%X, no time, no anti\n",
            expected->next, item->AttribDefined, item->Attrib, item->MTimeDefined, item->IsAnti, defined, attrib);
    abort();
  }
  const std::vector<Byte> &want = expected->files[expected->next];
  if (size != want.size()) {
    fprintf(stderr, "item %zu: %zu bytes unpacked, want %zu\n", expected->next, size, want.size());
    abort();
  }
  if (size != 0 && memcmp(data, want.data(), size) != 0) {
    size_t i = 0;
    while (data[i] == want[i])
      i++;
    fprintf(stderr, "item %zu: byte %zu is 0x%02X, want 0x%02X\n", expected->next, i, data[i], want[i]);
    abort();
  }
  expected->next++;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  CrcGenerateTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  InputReader in = {data, size, 0};
  Settings s = ReadSettings(&in);
  std::vector<std::vector<Byte>> files(s.files);
  size_t total = 0, noiseTotal = 0;
  for (unsigned i = 0; i < s.files; i++)
    ReadContents(&in, s.contentMax, &files[i], &total, &noiseTotal);
  // Many small files go in one block after the others.
  for (unsigned k = 0; k < s.smallFiles; k++)
    files.push_back(std::vector<Byte>(1, (Byte)(k * 131)));
  if (s.smallFiles)
    s.solid = true;
  unsigned fileCount = (unsigned)files.size();
  // Items: the files, then an anti-item when asked for.
  unsigned itemCount = fileCount + (s.anti ? 1 : 0);

  // Streams: a file of 0 bytes is an empty item unless it goes in a block.
  std::vector<bool> empty(itemCount, true);
  std::vector<unsigned> streamed;
  for (unsigned i = 0; i < fileCount; i++) {
    empty[i] = files[i].empty() && !s.emptyInBlock;
    if (!empty[i])
      streamed.push_back(i);
  }
  std::vector<std::vector<unsigned>> blocks;
  if (s.solid && !streamed.empty())
    blocks.push_back(streamed);
  else
    for (unsigned i : streamed)
      blocks.push_back(std::vector<unsigned>(1, i));

  std::vector<Byte> archive(32), props, packed;
  std::vector<UInt64> packSizes, unpackSizes;
  std::vector<std::vector<Byte>> blockProps;
  for (size_t b = 0; b < blocks.size(); b++) {
    const std::vector<unsigned> &block = blocks[b];
    std::vector<Byte> unpacked;
    if (!PackBlock(s, files, block, &unpacked, &packed, &props))
      return 0;
    if (b == 0 && s.fit) {
      // Grow or cut the block's last file by what its packed stream lacks or
      // has over the target, and pack again: a stored LZMA2 chunk moves byte
      // for byte, LZMA over noise nearly so.
      size_t target = (packed.size() + LOOK_BYTES - 1 - s.fitPast) / LOOK_BYTES * LOOK_BYTES + s.fitPast;
      std::vector<Byte> &last = files[block.back()];
      for (int attempt = 0; attempt < FIT_ATTEMPTS && packed.size() != target; attempt++) {
        if (packed.size() < target) {
          size_t more = target - packed.size();
          if (more > s.contentMax - total)
            break;
          AppendNoise(&last, more, (UInt32)(last.size() + attempt));
          total += more;
        } else {
          size_t less = packed.size() - target;
          if (less > last.size())
            break;
          last.resize(last.size() - less);
          total -= less;
        }
        if (!PackBlock(s, files, block, &unpacked, &packed, &props))
          return 0;
      }
    }
    NoteStreamEnd(packed.size());
    archive.insert(archive.end(), packed.begin(), packed.end());
    packSizes.push_back(packed.size());
    unpackSizes.push_back(unpacked.size());
    blockProps.push_back(props);
  }

  std::vector<Byte> header;
  header.push_back(K_HEADER);
  if (!blocks.empty()) {
    header.push_back(K_MAIN_STREAMS);
    header.push_back(K_PACK_INFO);
    PutNumber(&header, 0);
    PutNumber(&header, blocks.size());
    header.push_back(K_SIZE);
    for (UInt64 packSize : packSizes)
      PutNumber(&header, packSize);
    header.push_back(K_END);

    header.push_back(K_UNPACK_INFO);
    header.push_back(K_FOLDER);
    PutNumber(&header, blocks.size());
    header.push_back(0);
    for (size_t b = 0; b < blocks.size(); b++)
      PutFolder(&header, s, blockProps[b]);
    header.push_back(K_CODERS_UNPACK_SIZE);
    for (UInt64 unpackSize : unpackSizes) {
      PutNumber(&header, unpackSize);
      if (s.filter != FILTER_NONE)
        PutNumber(&header, unpackSize);
    }
    header.push_back(K_END);

    header.push_back(K_SUBSTREAMS_INFO);
    if (s.solid) {
      header.push_back(K_NUM_UNPACK_STREAM);
      PutNumber(&header, blocks[0].size());
      header.push_back(K_SIZE);
      for (size_t k = 0; k + 1 < blocks[0].size(); k++)
        PutNumber(&header, files[blocks[0][k]].size());
    }
    if (s.crcs) {
      header.push_back(K_CRC);
      header.push_back(1);
      for (unsigned i : streamed)
        PutUInt32(&header, CrcCalc(files[i].data(), files[i].size()));
    }
    header.push_back(K_END);
    header.push_back(K_END);
  }

  header.push_back(K_FILES_INFO);
  PutNumber(&header, itemCount);
  if (streamed.size() != itemCount) {
    std::vector<Byte> bits;
    PutBits(&bits, empty);
    header.push_back(K_EMPTY_STREAM);
    PutNumber(&header, bits.size());
    header.insert(header.end(), bits.begin(), bits.end());
    // Every empty item is a file, not a folder.
    std::vector<bool> emptyFiles(itemCount - streamed.size(), true);
    bits.clear();
    PutBits(&bits, emptyFiles);
    header.push_back(K_EMPTY_FILE);
    PutNumber(&header, bits.size());
    header.insert(header.end(), bits.begin(), bits.end());
    if (s.anti) {
      // The last empty item is the anti-item.
      std::vector<bool> anti(itemCount - streamed.size(), false);
      anti.back() = true;
      bits.clear();
      PutBits(&bits, anti);
      header.push_back(K_ANTI);
      PutNumber(&header, bits.size());
      header.insert(header.end(), bits.begin(), bits.end());
    }
  }
  std::vector<bool> attribDefined(itemCount, false);
  std::vector<UInt32> attrib(itemCount, 0);
  if (s.attributes) {
    std::vector<Byte> property(1, 0); // not all defined: the flags follow
    for (unsigned i = 0; i < itemCount; i += 2)
      attribDefined[i] = true;
    PutBits(&property, attribDefined);
    property.push_back(0); // not external
    for (unsigned i = 0; i < itemCount; i += 2) {
      attrib[i] = ATTRIBUTES[i / 2 % (sizeof ATTRIBUTES / sizeof ATTRIBUTES[0])];
      PutUInt32(&property, attrib[i]);
    }
    header.push_back(K_ATTRIBUTES);
    PutNumber(&header, property.size());
    header.insert(header.end(), property.begin(), property.end());
  }
  std::vector<Byte> names(1, 0);
  for (unsigned i = 0; i < itemCount; i++) {
    std::string name = "file" + std::to_string(i) + ".bin";
    for (char c : name) {
      names.push_back((Byte)c);
      names.push_back(0);
    }
    names.push_back(0);
    names.push_back(0);
  }
  header.push_back(K_NAME);
  PutNumber(&header, names.size());
  header.insert(header.end(), names.begin(), names.end());
  header.push_back(K_END);
  header.push_back(K_END);

  if (s.encodedHeader && !PackHeader(&archive, &header))
    return 0;
  UInt64 headerOffset = archive.size() - 32;
  archive.insert(archive.end(), header.begin(), header.end());
  memcpy(archive.data(), PACKAGE_SIGNATURE, sizeof PACKAGE_SIGNATURE);
  archive[6] = 0;
  archive[7] = 4;
  SetUi64(archive.data() + 12, headerOffset);
  SetUi64(archive.data() + 20, header.size());
  SetUi32(archive.data() + 28, CrcCalc(header.data(), header.size()));
  SetUi32(archive.data() + 8, CrcCalc(archive.data() + 12, 20));

  Expected expected;
  expected.files = files;
  expected.attribDefined = attribDefined;
  expected.attrib = attrib;
  expected.next = 0;
  ISzAlloc alloc = {SzAllocGarbage, SzFree};
  MemoryInStream memory;
  CLookToRead look;
  MemoryLook_Init(&look, &memory, archive.data(), archive.size());
  PayloadVerdict verdict = CheckPayload(&look.s, &alloc, TARGET_FOLDER_MAX_UNITS, CompareItem, &expected);
  if (s.anti) {
    // Before any item is handed out.
    if (verdict.result != SZ_ERROR_UNSUPPORTED || verdict.stage != STAGE_ITEMS || verdict.item != fileCount ||
        expected.next != 0) {
      fprintf(stderr,
              "anti-item: result %d at stage %d, item %u, %zu items handed out; want %d at stage %d, item %u, "
              "none handed out\n",
              verdict.result, verdict.stage, verdict.item, expected.next, SZ_ERROR_UNSUPPORTED, STAGE_ITEMS, fileCount);
      abort();
    }
    return 0;
  }
  if (verdict.result != SZ_OK) {
    fprintf(stderr, "valid payload refused: result %d at stage %d, item %u\n", verdict.result, verdict.stage,
            verdict.item);
    abort();
  }
  if (expected.next != fileCount) {
    fprintf(stderr, "%zu items unpacked, want %zu\n", expected.next, files.size());
    abort();
  }
  return 0;
}
