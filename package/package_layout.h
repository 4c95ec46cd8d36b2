// The installer file's layout: the expected length stored in the DOS stub
// area, the payload's position right after the last section's raw data, and
// the certificate table a later signature appends after the payload. Plain
// byte arithmetic, shared by the installer, the host tools and a fuzz target.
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

// A signature appends one certificate table after the bytes it covers and
// names it in the security directory; the size field, which it covers, keeps
// the unsigned length.
enum { CERTIFICATE_TABLE_ALIGNMENT = 8 };
enum { WIN_CERTIFICATE_HEADER_SIZE = 8 };
enum { WIN_CERT_REVISION_2_0 = 0x0200 };
enum { WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002 };
// Entries walked in one table: a signing tool writes one (later signatures
// nest inside it) or adds one per signature; a table of more is no
// publisher's, and its walk would keep the worker from its gates.
enum { CERTIFICATE_ENTRIES_MAX = 16 };

// Reads size bytes at offset of the installer file into buffer; false unless
// all of them were read.
typedef bool (*PackageReadAt)(void *context, uint64_t offset, unsigned char *buffer, uint32_t size);

// The security directory (data directory 4) of a PE32 image: the certificate
// table's file offset and length. False when the headers hold no such entry.
bool CertificateTableEntry(const unsigned char *image, uint32_t *offset, uint32_t *size);
// For a file of fileLength bytes, longer than sizeField says: true when what
// follows the first sizeField bytes is zero padding to the table's alignment
// and then exactly the certificate table at tableOffset, tableSize bytes of
// well-formed WIN_CERTIFICATE entries reaching to the file's end.
bool SignedTailMatches(uint32_t sizeField, uint64_t fileLength, uint32_t tableOffset, uint32_t tableSize,
                       PackageReadAt readAt, void *context);
