// Byte images for the tests: files written and read whole, little-endian
// fields read and written with bounds checks, the XOR of an image's words.
// Free of the test framework, so that the fuzz harness builds on it too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace krtest {

using bytes = std::vector<uint8_t>;

inline void writefile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline void writefile(const std::filesystem::path& path, const bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline bytes readfile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}
inline std::string readtext(const std::filesystem::path& path) {
  bytes b = readfile(path);
  return std::string(b.begin(), b.end());
}

// a new directory in base named stem and six random letters; empty when
// none could be made
inline std::filesystem::path uniquedir(const std::filesystem::path& base, const std::string& stem) {
  static std::mt19937 pick{std::random_device{}()};
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; tries++) {
    std::string name = stem;
    for (int k = 0; k < 6; k++) name += letters[pick() % (sizeof letters - 1)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) return base / name;
  }
  return {};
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
