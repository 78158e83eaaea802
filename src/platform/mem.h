// Emulated real-mode memory: 1 MiB of 16-byte paragraphs addressed by far
// pointers (offset in the low word, segment in the high word), and the
// MS-DOS memory allocation service over a range of conventional memory.
// Every access is bounds-checked; an access outside the 1 MiB is a bug.
//
// Checked mode (from the start with KREL_CHECKED_MEM, or switched on at run
// time): the memory also knows its blocks. The DOS allocation and the object
// space register theirs; every accessor call checks its whole range once
// against them, and an access that does not lie inside one live block (freed
// bytes, a block header, bytes no one owns, or a range running into the next
// block) is a fault, reported naming the address, the nearest block and,
// with KREL_CHECKED_MEM, the caller. Switched off, an accessor costs what it
// always did and one branch.
//
// A faulty access is never made, and from the first fault on the memory
// makes none at all: reads give zeros, writes are dropped, and the
// diagnostics of support/msg.h say nothing, until the fault is taken
// (takefault). Under a faultguard that is all: the guard's owner reports
// the fault. Without one the fault is said on stderr at once; a build with
// KREL_CHECKED_MEM (the tests, the fuzz targets) then stops, any other
// build goes on to the driver, which ends the run as failed (faulted()).
#pragma once
#include "platform/bind.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <array>
#include <map>
#include <memory>
#include <vector>
#ifdef KREL_CHECKED_MEM
#include <source_location>
#define KREL_CALLER , std::source_location caller = std::source_location::current()
#else
#define KREL_CALLER
#endif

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
// fpadd's refusal of a result outside the 1 MiB: said as a fault, 0
farptr fpoutside(int64_t a);
// linear arithmetic, result normalised (a huge pointer); inline, since the
// allocators walk their blocks with it
inline farptr fpadd(farptr p, int32_t delta) {
  int64_t a = int64_t(lin(p)) + delta;
  if (a < 0 || a > int64_t(MEMSIZE)) return fpoutside(a);
  return mkfp(uint16_t(a >> 4), uint16_t(a & 15));
}
// comparison by linear address: negative, zero or positive
constexpr int fpcmp(farptr a, farptr b) { return lin(a) < lin(b) ? -1 : lin(a) > lin(b) ? 1 : 0; }

uint8_t rd8(farptr p KREL_CALLER);
// rd16 and rd32 are inline where the memory is not checked (defined with
// the memory below): the hooks read a callee's records on every call
#ifdef KREL_CHECKED_MEM
uint16_t rd16(farptr p KREL_CALLER);
uint32_t rd32(farptr p KREL_CALLER);
#else
inline uint16_t rd16(farptr p);
inline uint32_t rd32(farptr p);
#endif
uint16_t rd16at(farptr p);
uint32_t rd32at(farptr p);
void wr8(farptr p, uint8_t v KREL_CALLER);
void wr16(farptr p, uint16_t v KREL_CALLER);
void wr32(farptr p, uint32_t v KREL_CALLER);

// block copies between emulated and native memory, and inside emulated memory
void get(void* dst, farptr src, size_t n KREL_CALLER);
void put(farptr dst, const void* src, size_t n KREL_CALLER);
void fill(farptr dst, uint8_t v, size_t n KREL_CALLER);
void move(farptr dst, farptr src, size_t n KREL_CALLER);
// native view of n bytes at p (for text work); bounds-checked
uint8_t* at(farptr p, size_t n KREL_CALLER);
// length of the NUL-terminated string at p (bounds-checked)
size_t fstrlen(farptr p KREL_CALLER);

// MS-DOS service 48h/49h semantics. dosalloc returns the segment of a new
// block of n paragraphs, or 0 with the largest free block in *largest.
uint16_t dosalloc(uint16_t paras, uint16_t* largest);
bool dosfree(uint16_t seg);
void setrange(uint16_t lo, uint16_t hi);

// Block bookkeeping of checked mode. An allocator marks its blocks: a
// region is a DOS block whose bytes another allocator hands out (the object
// space's arena), so only the blocks marked inside it are live. A block's
// bytes stay live until it is unmarked; unmarking leaves them marked freed.
// Builds with KREL_CHECKED_MEM check from the start; every other build can
// switch the check on at run time (before the first block is taken: blocks
// taken before are unknown to it). While it is off the bookkeeping does
// nothing and an accessor pays one branch.
bool checked();  // is the block check on?
void setchecked(bool on);
void markregion(farptr p, uint32_t n, const char* owner);
void markblock(farptr p, uint32_t n, const char* owner);
void unmarkblock(farptr p);
// The memory itself, natively: for an allocator's walk over its own
// headers, which would pass every check (raw, inside the 1 MiB). Valid only
// while faulted() is false, when the accessors make accesses; the caller
// goes through them for anything else, so that they say what is wrong.
uint8_t* rawbase();
// While one exists, the accessors skip the block check: for an allocator's
// own headers, which are red zones to everyone else.
struct rawaccess {
  rawaccess();
  ~rawaccess();
  rawaccess(const rawaccess&) = delete;
  rawaccess& operator=(const rawaccess&) = delete;
};

// What a stray access found: the bytes, the nearest live block, the caller
// (known in checked builds only).
struct strayinfo {
  char what[128];
  char near[96];
  char caller[160];
};

#ifdef KREL_CHECKED_MEM
constexpr bool CHECKFROMSTART = true;
#else
constexpr bool CHECKFROMSTART = false;
#endif

// One session's memory: the 1 MiB, its allocation service, the block
// book-keeping of checked mode and the fault taken last.
struct memory {
  // zero pages from the system, touched only where they are used
  std::unique_ptr<uint8_t[], decltype(&std::free)> bytes{static_cast<uint8_t*>(std::calloc(MEMSIZE, 1)),
                                                          &std::free};
  uint16_t range_lo = CONV_LO, range_hi = CONV_HI;
  std::map<uint16_t, uint32_t> blocks;  // segment -> paragraphs in use
  // Where the first-fit walk meets its first gap: below it the blocks lie
  // end to end from range_lo, so a walk may start there and find what a
  // walk from range_lo finds. Kept while it is known, found again when not.
  struct {
    bool known;
    uint32_t from;
  } firstgap{};
  // the blocks by linear start: live blocks and regions, and the blocks
  // freed since (until a new block covers them), for the report
  struct blk {
    uint32_t len;
    const char* owner;
    bool region;
  };
  using blockset = std::map<uint32_t, blk>;
  blockset live, freed;
  // The allocation service's blocks are kept by paragraph, not in live:
  // host records are blocks of their own, thousands in a check. dosat
  // holds for each paragraph of such a block its start paragraph (low 16
  // bits) and its paragraphs (high 16), 0 for none. A block is in live or
  // here, and the two never overlap.
  std::unique_ptr<uint32_t[], decltype(&std::free)> dosat{
      static_cast<uint32_t*>(std::calloc(MEMSIZE / 16, sizeof(uint32_t))), &std::free};
  uint32_t tablelo = MEMSIZE / 16, tablehi = 0;  // the paragraphs it ever held
  // the live blocks the last allowed accesses lay in, until the blocks
  // change: accesses come in runs over a few blocks
  struct lastblock {
    uint32_t start, len;
  };
  std::array<lastblock, 4> lastblocks{};  // len 0: none
  uint32_t nextlast = 0;                   // the one to replace next
  int rawdepth = 0;
  bool on = CHECKFROMSTART;
  // the first fault since the last take; while it is set no access is made
  bool isfault = false;
  strayinfo fault{};
  int guards = 0;
  std::vector<uint8_t> spill;  // what a refused access that wants native bytes gets
};
// Has an access been refused since the last takefault?
inline bool faulted() { return bound().mem->isfault; }
#ifndef KREL_CHECKED_MEM
inline uint16_t rd16(farptr p) {
  const memory& m = *bound().mem;
  uint32_t a = lin(p);
  if (m.on || m.isfault || a > MEMSIZE - 2) return rd16at(p);
  const uint8_t* b = m.bytes.get() + a;
  return uint16_t(b[0] | (b[1] << 8));
}
inline uint32_t rd32(farptr p) {
  const memory& m = *bound().mem;
  uint32_t a = lin(p);
  if (m.on || m.isfault || a > MEMSIZE - 4) return rd32at(p);
  const uint8_t* b = m.bytes.get() + a;
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
#endif
// The first refused access since the last take into *s, and the memory
// back to making accesses; false when there was none.
bool takefaultnow(strayinfo* s);
inline bool takefault(strayinfo* s) { return bound().mem->isfault && takefaultnow(s); }
// While one exists a fault is only recorded: no report, no stop.
struct faultguard {
  faultguard() { bound().mem->guards++; }
  ~faultguard() { bound().mem->guards--; }
  faultguard(const faultguard&) = delete;
  faultguard& operator=(const faultguard&) = delete;
};

}  // namespace krel::dos
