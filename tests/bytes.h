// Byte images for the tests: files written and read whole, little-endian
// fields read and written with bounds checks, the XOR of an image's words.
// Free of the test framework, so that the fuzz harness builds on it too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace krtest {

using bytes = std::vector<uint8_t>;

inline void writefile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline void writefile(const std::string& path, const bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline bytes readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}
inline std::string readtext(const std::string& path) {
  bytes b = readfile(path);
  return std::string(b.begin(), b.end());
}

inline uint16_t le16(const bytes& b, size_t at) { return uint16_t(b.at(at) | (b.at(at + 1) << 8)); }
inline uint32_t le32(const bytes& b, size_t at) { return le16(b, at) | uint32_t(le16(b, at + 2)) << 16; }
inline void put16(bytes& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}
inline void put32(bytes& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v));
  put16(b, at + 2, uint16_t(v >> 16));
}
// XOR of the image's 16-bit words, an odd last byte folded in as a low byte
inline uint16_t xorall(const bytes& b) {
  uint16_t x = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) x ^= le16(b, i);
  if (b.size() & 1) x ^= b.back();
  return x;
}

}  // namespace krtest
