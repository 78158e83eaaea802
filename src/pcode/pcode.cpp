#include "pcode/pcode.h"

#include <bit>
#include <cstring>

namespace krel {

uint16_t pc_chksum(const uint8_t* b, size_t n) {
  // the little-endian words xor eight bytes at a time: each 16-bit lane of
  // the wide xor holds the xor of the words in that lane
  auto word = [b](size_t at) {
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, b + at, sizeof v);
    } else {
      v = 0;
      for (int k = 7; k >= 0; k--) v = v << 8 | b[at + size_t(k)];
    }
    return v;
  };
  // four xors side by side over 32 bytes, as a vector unit takes them
  uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  size_t at = 0;
  for (; at + 32 <= n; at += 32) {
    w0 ^= word(at);
    w1 ^= word(at + 8);
    w2 ^= word(at + 16);
    w3 ^= word(at + 24);
  }
  uint64_t wide = w0 ^ w1 ^ w2 ^ w3;
  for (; at + 8 <= n; at += 8) wide ^= word(at);
  uint16_t x = uint16_t(wide ^ wide >> 16 ^ wide >> 32 ^ wide >> 48);
  for (; at + 2 <= n; at += 2) x ^= uint16_t(b[at] | (b[at + 1] << 8));
  if (n & 1) x ^= b[n - 1];
  return x;
}

}  // namespace krel
