// Emulated real-mode memory: 1 MiB of 16-byte paragraphs addressed by far
// pointers (offset in the low word, segment in the high word), and the
// MS-DOS memory allocation service over a range of conventional memory.
// Every access is bounds-checked; an access outside the 1 MiB is a bug and
// aborts the process.
#pragma once
#include <cstddef>
#include <cstdint>

namespace krel::dos {

using farptr = uint32_t;

constexpr uint32_t MEMSIZE = 1u << 20;
constexpr uint16_t CONV_LO = 0x1000;  // default start of conventional memory
constexpr uint16_t CONV_HI = 0xA000;  // default end (exclusive)

constexpr farptr mkfp(uint16_t seg, uint16_t off) { return (uint32_t(seg) << 16) | off; }
constexpr uint16_t fpseg(farptr p) { return uint16_t(p >> 16); }
constexpr uint16_t fpoff(farptr p) { return uint16_t(p & 0xFFFF); }
constexpr uint32_t lin(farptr p) { return uint32_t(fpseg(p)) * 16 + fpoff(p); }
// the normalised far pointer of a linear address (offset 0 to 15)
farptr fromlin(uint32_t a);
constexpr farptr norm(farptr p) {
  return mkfp(uint16_t(fpseg(p) + (fpoff(p) >> 4)), uint16_t(fpoff(p) & 15));
}
// linear arithmetic, result normalised (a huge pointer)
farptr fpadd(farptr p, int32_t delta);
// comparison by linear address: negative, zero or positive
int fpcmp(farptr a, farptr b);

uint8_t rd8(farptr p);
uint16_t rd16(farptr p);
uint32_t rd32(farptr p);
void wr8(farptr p, uint8_t v);
void wr16(farptr p, uint16_t v);
void wr32(farptr p, uint32_t v);

// block copies between emulated and native memory, and inside emulated memory
void get(void* dst, farptr src, size_t n);
void put(farptr dst, const void* src, size_t n);
void fill(farptr dst, uint8_t v, size_t n);
void move(farptr dst, farptr src, size_t n);
// native view of n bytes at p (for text work); bounds-checked
uint8_t* at(farptr p, size_t n);
// length of the NUL-terminated string at p (bounds-checked)
size_t fstrlen(farptr p);

// MS-DOS service 48h/49h semantics. dosalloc returns the segment of a new
// block of n paragraphs, or 0 with the largest free block in *largest.
uint16_t dosalloc(uint16_t paras, uint16_t* largest);
bool dosfree(uint16_t seg);
void setrange(uint16_t lo, uint16_t hi);
// zero the whole memory and forget every block; range back to the default
void memreset();

}  // namespace krel::dos
