// The tests' one builder of p-code buffers, laid out with the format's own
// offsets rather than the product's names, so that it checks them: a
// 16-byte header (konst, 32 bits at 0; length at 12; chksum at 14), symbol
// records of 16 bytes from byte 16 (name, symtype at 11, vcb at 12), the
// constant records from konst, then the code.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace krtest {

// the format's offsets, as the tests know them
constexpr uint16_t PCHEAD = 16;     // the header; record 0 begins here
constexpr uint16_t PCREC = 16;      // a symbol or constant record
constexpr uint16_t PCLENGTH = 12;   // header: length
constexpr uint16_t PCCHKSUM = 14;   // header: chksum
constexpr uint16_t PCNAME = 11;     // record: the name's field
constexpr uint16_t PCSYMTYPE = 11;  // record: symtype
constexpr uint16_t PCVCB = 12;      // record: vcb
constexpr uint16_t PCCODEHEAD = 22; // a code piece's header

struct pcsym {
  std::string name;  // at most 11 bytes are written
  uint8_t symtype;
  uint32_t vcb;
};

constexpr int PCSUM = -1;  // pcbuf::chksum: the value that makes the words xor to 0

struct pcbuf {
  std::vector<pcsym> syms;  // record 0 first
  bytes consts;             // the constant table, whole 16-byte records
  bytes code;               // everything after it
  int length = -1;          // the header's length; -1: the buffer's size
  int chksum = 0;           // the header's chksum, or PCSUM
};

// the offset of the constant table (and the end of the symbol records) for
// n records
constexpr size_t pckonst(size_t n) { return PCHEAD + PCREC * n; }

inline bytes build(const pcbuf& d) {
  size_t konst = pckonst(d.syms.size());
  bytes b(konst, 0);
  put32(b, 0, uint32_t(konst));
  for (size_t k = 0; k < d.syms.size(); k++) {
    size_t rec = pckonst(k);
    std::memcpy(&b[rec], d.syms[k].name.data(), std::min<size_t>(d.syms[k].name.size(), PCNAME));
    b[rec + PCSYMTYPE] = d.syms[k].symtype;
    put32(b, rec + PCVCB, d.syms[k].vcb);
  }
  b.insert(b.end(), d.consts.begin(), d.consts.end());
  b.insert(b.end(), d.code.begin(), d.code.end());
  put16(b, PCLENGTH, uint16_t(d.length < 0 ? b.size() : size_t(d.length)));
  put16(b, PCCHKSUM, d.chksum == PCSUM ? xorall(b) : uint16_t(d.chksum));
  return b;
}

}  // namespace krtest
