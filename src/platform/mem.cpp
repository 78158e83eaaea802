#include "platform/mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace krel::dos {
namespace {

uint8_t memory[MEMSIZE];
uint16_t range_lo = CONV_LO, range_hi = CONV_HI;
std::map<uint16_t, uint32_t> blocks;  // segment -> paragraphs in use

[[noreturn]] void outside(uint32_t a, size_t n) {
  std::fprintf(stderr, "emulated memory: access of %zu bytes at linear 0x%X outside 1 MiB\n", n,
               unsigned(a));
  std::abort();
}

uint32_t check(farptr p, size_t n) {
  uint32_t a = lin(p);
  if (a > MEMSIZE || n > MEMSIZE - a) outside(a, n);
  return a;
}

}  // namespace

farptr fromlin(uint32_t a) {
  if (a > MEMSIZE) outside(a, 0);
  return mkfp(uint16_t(a >> 4), uint16_t(a & 15));
}

farptr fpadd(farptr p, int32_t delta) {
  int64_t a = int64_t(lin(p)) + delta;
  if (a < 0 || a > int64_t(MEMSIZE)) outside(uint32_t(a), 0);
  return fromlin(uint32_t(a));
}

int fpcmp(farptr a, farptr b) {
  uint32_t x = lin(a), y = lin(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

uint8_t rd8(farptr p) { return memory[check(p, 1)]; }
uint16_t rd16(farptr p) {
  uint32_t a = check(p, 2);
  return uint16_t(memory[a] | (memory[a + 1] << 8));
}
uint32_t rd32(farptr p) {
  uint32_t a = check(p, 4);
  return uint32_t(memory[a]) | uint32_t(memory[a + 1]) << 8 | uint32_t(memory[a + 2]) << 16 |
         uint32_t(memory[a + 3]) << 24;
}
void wr8(farptr p, uint8_t v) { memory[check(p, 1)] = v; }
void wr16(farptr p, uint16_t v) {
  uint32_t a = check(p, 2);
  memory[a] = uint8_t(v);
  memory[a + 1] = uint8_t(v >> 8);
}
void wr32(farptr p, uint32_t v) {
  uint32_t a = check(p, 4);
  for (int i = 0; i < 4; i++) memory[a + i] = uint8_t(v >> (8 * i));
}

void get(void* dst, farptr src, size_t n) {
  if (n) std::memcpy(dst, memory + check(src, n), n);
}
void put(farptr dst, const void* src, size_t n) {
  if (n) std::memcpy(memory + check(dst, n), src, n);
}
void fill(farptr dst, uint8_t v, size_t n) {
  if (n) std::memset(memory + check(dst, n), v, n);
}
void move(farptr dst, farptr src, size_t n) {
  if (n) std::memmove(memory + check(dst, n), memory + check(src, n), n);
}
uint8_t* at(farptr p, size_t n) { return memory + check(p, n); }

size_t fstrlen(farptr p) {
  uint32_t a = check(p, 1);
  size_t n = 0;
  while (memory[a + n]) {
    n++;
    if (a + n >= MEMSIZE) outside(a, n + 1);
  }
  return n;
}

uint16_t dosalloc(uint16_t paras, uint16_t* largest) {
  // first fit over the gaps between the blocks in use, in address order
  uint32_t best = 0, from = range_lo;
  auto fits = [&](uint32_t to) {
    uint32_t size = to > from ? to - from : 0;
    if (size > best) best = size;
    return paras > 0 && size >= paras;
  };
  for (auto& [seg, len] : blocks) {
    if (fits(seg)) break;
    from = seg + len;
  }
  if (paras > 0 && from + paras <= range_hi) {
    auto next = blocks.lower_bound(uint16_t(from));
    if (next == blocks.end() || next->first >= from + paras) {
      blocks[uint16_t(from)] = paras;
      return uint16_t(from);
    }
  }
  fits(range_hi);
  if (largest) *largest = uint16_t(best > 0xFFFF ? 0xFFFF : best);
  return 0;
}

bool dosfree(uint16_t seg) { return blocks.erase(seg) == 1; }

void setrange(uint16_t lo, uint16_t hi) {
  range_lo = lo;
  range_hi = hi;
}

void memreset() {
  std::memset(memory, 0, sizeof memory);
  blocks.clear();
  range_lo = CONV_LO;
  range_hi = CONV_HI;
}

}  // namespace krel::dos
