// The library file's header: 26 bytes at offset 0, little-endian, packed,
// and the one rule for whether its offsets fit the file. The data area
// follows it, then the directory at pobj, then the list area at plst.
#pragma once
#include <cstddef>
#include <cstdint>

namespace krel {

constexpr int16_t LIBVERSION = 21;
constexpr int LIBHEADSIZE = 26;

struct libhead {
  int16_t version;  // 21
  int16_t numobj;   // directory lines
  int32_t pobj;     // file offset of the directory
  int16_t lenlst;   // bytes of the list area
  int32_t plst;     // file offset of the list area
  int32_t r1, r2, r3;  // reserved: written 0, read and ignored
};

namespace libfmt {

// the header as its 26 bytes, in memory order
void headencode(const libhead& h, uint8_t out[LIBHEADSIZE]);
libhead headdecode(const uint8_t in[LIBHEADSIZE]);
// the offsets a loader trusts: the directory behind the header and inside
// the file, the list area behind the directory and ending inside the file
bool headfits(const libhead& h, long filesize);

}  // namespace libfmt
}  // namespace krel
