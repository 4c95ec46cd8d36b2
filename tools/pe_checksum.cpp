#include "pe_checksum.h"

#include <endian.h>
#include <string.h>

// A file's 16-bit words summed with end-around carry are congruent, modulo
// 0xFFFF, to its little-endian 32-bit words summed in plain arithmetic,
// since 2^16 and 2^32 are both 1 modulo 0xFFFF. Summing dwords into 64 bits
// is what lets the loop run at memory speed.
uint64_t PeChecksumAdd(uint64_t sum, const unsigned char *data, size_t size, uint64_t fileOffset)
{
  // Bytes before the next dword boundary, each in its place in its dword.
  size_t at = 0;
  for (; at < size && (fileOffset + at) % 4 != 0; at++)
    sum += (uint64_t)data[at] << (8 * ((fileOffset + at) % 4));
  for (; at + 4 <= size; at += 4) {
    uint32_t dword;
    memcpy(&dword, data + at, 4);
    sum += le32toh(dword);
  }
  // A last dword cut short counts as padded with zeros.
  for (; at < size; at++)
    sum += (uint64_t)data[at] << (8 * ((fileOffset + at) % 4));
  return sum;
}

uint32_t PeChecksumFinish(uint64_t sum, uint32_t fileLength)
{
  // Folding keeps a non-zero sum non-zero, as word-by-word carrying does.
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint32_t)sum + fileLength;
}
