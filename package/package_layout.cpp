/*
 * Reads little-endian header fields straight from an image's bytes to find where the payload
 * starts, and decides whether bytes beyond the declared length are a signature's certificate
 * table. CertificateTableEntry yields a table's offset and size from the headers;
 * SignedTailMatches takes such a pair and checks it against the file's contents through the readAt
 * callback. Nothing is kept between calls. The functions given an image get no length with it, so
 * its headers must be readable as far as their own fields point.
 */
#include "package_layout.h"

const unsigned char PackageSignature[PACKAGE_SIGNATURE_SIZE] = {0x7A, 0x37, 0xBC, 0xAF, 0x27, 0x1C};
const unsigned char CustomarySevenZipSignature[PACKAGE_SIGNATURE_SIZE] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

enum {
  DOS_E_LFANEW = 0x3C,
  PE_NUMBER_OF_SECTIONS = 0x06,
  PE_SIZE_OF_OPTIONAL_HEADER = 0x14,
  PE_OPTIONAL_HEADER = 0x18,
  SECTION_HEADER_SIZE = 40,
  SECTION_SIZE_OF_RAW_DATA = 0x10,
  SECTION_POINTER_TO_RAW_DATA = 0x14,
  OPTIONAL_MAGIC = 0x00,
  OPTIONAL_NUMBER_OF_RVA_AND_SIZES = 0x5C,
  OPTIONAL_DATA_DIRECTORIES = 0x60,
  PE32_MAGIC = 0x10B,
  DATA_DIRECTORY_SIZE = 8,
  SECURITY_DIRECTORY = 4,
};

static uint32_t ReadU16(const unsigned char *p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}

static uint32_t ReadU32(const unsigned char *p)
{
  // Widening each byte before the shift keeps a top byte of 0x80 or more out of a signed int's
  // sign bit.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint32_t PackageSizeField(const unsigned char *image)
{
  return ReadU32(image + PACKAGE_SIZE_FIELD_OFFSET);
}

uint32_t PayloadOffset(const unsigned char *image)
{
  uint32_t peHeader = ReadU32(image + DOS_E_LFANEW);
  uint32_t sections = ReadU16(image + peHeader + PE_NUMBER_OF_SECTIONS);
  uint32_t optionalHeaderSize = ReadU16(image + peHeader + PE_SIZE_OF_OPTIONAL_HEADER);
  // The section table follows the optional header, whose size varies. With peHeader 0x80, an
  // optional header of 0xE0 bytes and 3 sections, the last entry is at 0x80 + 0x18 + 0xE0 + 80 =
  // 0x1C8. At least one section is required.
  uint32_t last = peHeader + PE_OPTIONAL_HEADER + optionalHeaderSize + SECTION_HEADER_SIZE * (sections - 1);
  return ReadU32(image + last + SECTION_POINTER_TO_RAW_DATA) + ReadU32(image + last + SECTION_SIZE_OF_RAW_DATA);
}

static uint64_t RoundToTableAlignment(uint64_t value)
{
  // Works only for a power of two: 13 becomes 20, then 16 once the low three bits are cleared; 16
  // stays 16.
  return (value + CERTIFICATE_TABLE_ALIGNMENT - 1) & ~(uint64_t)(CERTIFICATE_TABLE_ALIGNMENT - 1);
}

bool CertificateTableEntry(const unsigned char *image, uint32_t *offset, uint32_t *size)
{
  uint32_t peHeader = ReadU32(image + DOS_E_LFANEW);
  uint32_t optionalHeaderSize = ReadU16(image + peHeader + PE_SIZE_OF_OPTIONAL_HEADER);
  const unsigned char *optional = image + peHeader + PE_OPTIONAL_HEADER;
  // Comes to 0x60 + 8 * 5 = 136 bytes, which the optional header must span before the entry is
  // read.
  uint32_t entryEnd = OPTIONAL_DATA_DIRECTORIES + DATA_DIRECTORY_SIZE * (SECURITY_DIRECTORY + 1);
  if (ReadU16(optional + OPTIONAL_MAGIC) != PE32_MAGIC || optionalHeaderSize < entryEnd ||
      ReadU32(optional + OPTIONAL_NUMBER_OF_RVA_AND_SIZES) <= SECURITY_DIRECTORY)
    return false;
  const unsigned char *entry = optional + OPTIONAL_DATA_DIRECTORIES + DATA_DIRECTORY_SIZE * SECURITY_DIRECTORY;
  *offset = ReadU32(entry);
  *size = ReadU32(entry + 4);
  return true;
}

bool SignedTailMatches(uint32_t sizeField, uint64_t fileLength, uint32_t tableOffset, uint32_t tableSize,
                       PackageReadAt readAt, void *context)
{
  // 64-bit sums: a field near 4 GiB rounded up, or a table's end, must not wrap.
  uint64_t start = RoundToTableAlignment(sizeField);
  uint64_t end = (uint64_t)tableOffset + tableSize;
  if (tableOffset != start || tableSize < WIN_CERTIFICATE_HEADER_SIZE || end != fileLength)
    return false;
  unsigned char padding[CERTIFICATE_TABLE_ALIGNMENT];
  // At most 7, so it fits the buffer: a sizeField of 1001 gives start 1008 and 7 bytes to check.
  uint32_t paddingSize = (uint32_t)(start - sizeField);
  if (paddingSize > 0 && !readAt(context, sizeField, padding, paddingSize))
    return false;
  for (uint32_t k = 0; k < paddingSize; k++)
    if (padding[k] != 0)
      return false;

  uint64_t at = start;
  for (int entries = 0; at < end; entries++) {
    unsigned char header[WIN_CERTIFICATE_HEADER_SIZE];
    if (entries == CERTIFICATE_ENTRIES_MAX || end - at < WIN_CERTIFICATE_HEADER_SIZE ||
        !readAt(context, at, header, WIN_CERTIFICATE_HEADER_SIZE))
      return false;
    uint32_t length = ReadU32(header);
    // An entry holds a signature; its length counts its header, and the next
    // one starts at the next 8-byte boundary (the last one's padding may lie
    // inside the table or be left out of it).
    if (length <= WIN_CERTIFICATE_HEADER_SIZE || length > end - at || ReadU16(header + 4) != WIN_CERT_REVISION_2_0 ||
        ReadU16(header + 6) != WIN_CERT_TYPE_PKCS_SIGNED_DATA)
      return false;
    // May step past end, which just ends the loop: a final entry of 100 bytes advances 104.
    at += RoundToTableAlignment(length);
  }
  return true;
}
