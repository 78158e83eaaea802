/*
 * Computes the 16-bit XOR checksum of a p-code buffer.
 */
#include "pcode/pcode.h"

namespace krel {

// Bytes 01 02 03 give 0x0201 ^ 0x0003 = 0x0202; no bytes give 0.
uint16_t pc_chksum(const uint8_t* b, size_t n) {
  uint16_t x = 0;
  for (size_t w = 0; w < n / 2; w++) x ^= uint16_t(b[2 * w] | (b[2 * w + 1] << 8));
  if (n & 1) x ^= b[n - 1];
  return x;
}

}  // namespace krel
