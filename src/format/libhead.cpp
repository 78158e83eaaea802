#include "format/libhead.h"

namespace krel::libfmt {

namespace {

// plst lies at 10, where an aligned struct would have it at 12, so the struct cannot be copied as
// one block.
constexpr int AT_VERSION = 0, AT_NUMOBJ = 2, AT_POBJ = 4, AT_LENLST = 8, AT_PLST = 10, AT_R1 = 14, AT_R2 = 18,
              AT_R3 = 22;

void w16(uint8_t* b, int at, int16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(uint16_t(v) >> 8);
}
void w32(uint8_t* b, int at, int32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = uint8_t(uint32_t(v) >> (8 * k));
}
int16_t r16(const uint8_t* b, int at) { return int16_t(b[at] | (b[at + 1] << 8)); }
int32_t r32(const uint8_t* b, int at) {
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) v |= uint32_t(b[at + k]) << (8 * k);
  return int32_t(v);
}

}  // namespace

void headencode(const libhead& h, uint8_t out[LIBHEADSIZE]) {
  w16(out, AT_VERSION, h.version);
  w16(out, AT_NUMOBJ, h.numobj);
  w32(out, AT_POBJ, h.pobj);
  w16(out, AT_LENLST, h.lenlst);
  w32(out, AT_PLST, h.plst);
  w32(out, AT_R1, h.r1);
  w32(out, AT_R2, h.r2);
  w32(out, AT_R3, h.r3);
}

libhead headdecode(const uint8_t in[LIBHEADSIZE]) {
  libhead h;
  h.version = r16(in, AT_VERSION);
  h.numobj = r16(in, AT_NUMOBJ);
  h.pobj = r32(in, AT_POBJ);
  h.lenlst = r16(in, AT_LENLST);
  h.plst = r32(in, AT_PLST);
  h.r1 = r32(in, AT_R1);
  h.r2 = r32(in, AT_R2);
  h.r3 = r32(in, AT_R3);
  return h;
}

// lenlst counts as unsigned, so a stored -1 means 65535 bytes. An empty directory, with pobj equal
// to plst, passes.
bool headfits(const libhead& h, long filesize) {
  long lst = long(uint16_t(h.lenlst));
  return h.pobj >= LIBHEADSIZE && h.pobj <= filesize && h.plst >= h.pobj && h.plst <= filesize &&
         h.plst + lst <= filesize;
}

}  // namespace krel::libfmt
