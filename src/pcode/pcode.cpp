#include "pcode/pcode.h"

#include <bit>
#include <cstring>

namespace krel {

uint16_t pc_chksum(const uint8_t* b, size_t n) {
  // the little-endian words xor eight bytes at a time: each 16-bit lane of
  // the wide xor holds the xor of the words in that lane
  uint64_t wide = 0;
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, b + at, sizeof v);
    } else {
      v = 0;
      for (int k = 7; k >= 0; k--) v = v << 8 | b[at + size_t(k)];
    }
    wide ^= v;
  }
  uint16_t x = uint16_t(wide ^ wide >> 16 ^ wide >> 32 ^ wide >> 48);
  for (; at + 2 <= n; at += 2) x ^= uint16_t(b[at] | (b[at + 1] << 8));
  if (n & 1) x ^= b[n - 1];
  return x;
}

}  // namespace krel
