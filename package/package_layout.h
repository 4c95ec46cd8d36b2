// The installer file's layout: the expected length stored in the DOS stub
// area and the payload's position right after the last section's raw data.
// Plain byte arithmetic, shared by the installer and the host packer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// File offset of the u32 that holds the whole file's length (0: no check).
enum { PACKAGE_SIZE_FIELD_OFFSET = 0x7C };
enum { PACKAGE_SIGNATURE_SIZE = 6 };

// The payload's first six bytes, in place of the customary 7z signature.
extern const unsigned char PackageSignature[PACKAGE_SIGNATURE_SIZE];
// The customary 7z signature, which the installer refuses.
extern const unsigned char CustomarySevenZipSignature[PACKAGE_SIGNATURE_SIZE];

uint32_t PackageSizeField(const unsigned char *image);
// End of the raw data of the section table's last entry, as a 32-bit sum.
uint32_t PayloadOffset(const unsigned char *image);
