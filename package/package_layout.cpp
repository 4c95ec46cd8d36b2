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
};

static uint32_t ReadU16(const unsigned char *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }

static uint32_t ReadU32(const unsigned char *p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint32_t PackageSizeField(const unsigned char *image) { return ReadU32(image + PACKAGE_SIZE_FIELD_OFFSET); }

uint32_t PayloadOffset(const unsigned char *image)
{
  uint32_t peHeader = ReadU32(image + DOS_E_LFANEW);
  uint32_t sections = ReadU16(image + peHeader + PE_NUMBER_OF_SECTIONS);
  uint32_t optionalHeaderSize = ReadU16(image + peHeader + PE_SIZE_OF_OPTIONAL_HEADER);
  uint32_t last = peHeader + PE_OPTIONAL_HEADER + optionalHeaderSize + SECTION_HEADER_SIZE * (sections - 1);
  return ReadU32(image + last + SECTION_POINTER_TO_RAW_DATA) + ReadU32(image + last + SECTION_SIZE_OF_RAW_DATA);
}
