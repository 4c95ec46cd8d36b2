/*
 * Accepts a package whose length equals the size field in its image, and consults the certificate
 * table only when the two differ.
 */
#include "package_length.h"

#include "package_layout.h"

static bool ReadFileAt(void *context, uint64_t offset, unsigned char *buffer, uint32_t size)
{
  CSzFile *file = (CSzFile *)context;
  Int64 position = (Int64)offset;
  size_t got = size;
  // File_Seek writes the reached position back, and File_Read the count read, so a short read
  // fails too.
  return File_Seek(file, &position, SZ_SEEK_SET) == 0 && (uint64_t)position == offset &&
         File_Read(file, buffer, &got) == 0 && got == size;
}

BOOL PackageLengthMatches(CSzFile *file, const unsigned char *image)
{
  UInt32 expected = PackageSizeField(image);
  if (expected == 0)
    return TRUE;
  DWORD high = 0;
  DWORD low = GetFileSize(file->handle, &high);
  // 0xFFFFFFFF can also be a real low half, so GetLastError decides.
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
    low = high = 0;
  // Only the low 32 bits are compared with the field itself.
  if (low == expected)
    return TRUE;
  uint32_t tableOffset = 0, tableSize = 0;
  return CertificateTableEntry(image, &tableOffset, &tableSize) &&
         SignedTailMatches(expected, ((uint64_t)high << 32) | low, tableOffset, tableSize, ReadFileAt, file);
}
