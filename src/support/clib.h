// String and memory helpers shared by every subsystem, and the general heap
// (_xalloc/_xfree) that holds tables and texts. Module data lives in the
// object space instead (omalloc.h).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace krel {

// The 8 bytes at p as a word, the first lowest, and back: for readers that
// take texts a word at a time
inline uint64_t loadle64(const void* p) {
  uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 8);
  } else {
    for (int k = 7; k >= 0; k--) w = w << 8 | static_cast<const uint8_t*>(p)[k];
  }
  return w;
}
inline void storele64(void* p, uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    for (int k = 0; k < 8; k++, w >>= 8) static_cast<uint8_t*>(p)[k] = uint8_t(w);
  }
}
// a word of 1 in each byte, and of each byte's high bit
constexpr uint64_t BYTES1 = 0x0101010101010101u, BYTES80 = 0x8080808080808080u;

char* strcpyn(char* dst, const char* src, int16_t n);
char* strsetn(char* dst, char ch, int16_t n);
void efree(void* block, const char* tag, const char* name);
int16_t parcpyt(char* dst, const char* text, int16_t line, int16_t word);
char* bl2zero(char* s);
char* lower(char* s);  // ASCII A-Z only, in place
char* upper(char* s);  // ASCII a-z only, in place
// the last component of a file name: what follows its last "/" or "\"; the
// folders before it only say where the file lies
const char* leafname(const char* path);

// The general heap. One configuration point: a host (or a test) may put its
// own allocator behind _xalloc/_xfree; the librarian uses malloc/free.
struct heapops {
  void* (*alloc)(size_t size);
  void (*release)(void* block);
};
void setheap(heapops ops);  // {nullptr, nullptr} restores malloc/free
void* _xalloc(uint16_t size);
void _xfree(void* block);
uint16_t xsize(const void* block);  // the size a block was allocated with
// a new block of size bytes holding the old contents, the old block freed;
// on failure null, and buf is left as it was
void* xgrow(void* buf, uint16_t size);

// host-named line output (not used by the librarian itself)
constexpr int SSTACKSIZE = 256;
void _putcs(const char* p);
void _print();
void _printnl();

}  // namespace krel
