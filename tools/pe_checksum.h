// The PE optional header's CheckSum, as Windows' image help library computes
// it: the 16-bit words of the whole file summed with end-around carry, the
// CheckSum field itself counted as zero, plus the file's length. The sum is
// taken piece by piece in any order, so a file can be summed as it is written
// and a field written later added on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Adds size bytes that lie at fileOffset in the file to sum (start at 0).
// A total below 16 GiB cannot overflow the sum.
uint64_t PeChecksumAdd(uint64_t sum, const unsigned char *data, size_t size, uint64_t fileOffset);

// The CheckSum value of a file of fileLength bytes whose bytes gave sum.
uint32_t PeChecksumFinish(uint64_t sum, uint32_t fileLength);
