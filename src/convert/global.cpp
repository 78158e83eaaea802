// Conversion state and its release.
#include "convert/global.h"

#include <cstring>

#include "convert/parseobj.h"
#include "support/omalloc.h"

namespace krel {

// Holds the state of one conversion at a time; p_free ends a conversion by returning its buffers,
// while convert_reset merely forgets them.
dos::farptr symb;
int16_t symb_cnt;
uint8_t* konst;
int16_t const_cnt;
dos::farptr pcode;
dos::farptr pc;
dos::farptr pfunc[MAXFUNC];
int16_t fcount;
uint8_t* epc;
uint8_t* expr[MAXEXPR];
int16_t ecount;
uint8_t kbuf[KBUFSIZE];
uint8_t ecodebuf[ECODESIZE];

// findpiece ends a piece at the next nonzero start, so a stale one would give wrong lengths.
void p_clrstarts() {
  for (dos::farptr& f : pfunc) f = 0;
  for (uint8_t*& e : expr) e = nullptr;
}

void p_free() {
  symb_cnt = 0;
  const_cnt = 0;
  ecount = 0;
  // Either buffer may be 0 here, when convertobj got only one of them.
  if (pcode) {
    ofree(pcode);
    pcode = 0;
  }
  // Points into the caller's output buffer, so it is not freed.
  symb = 0;
  konst = nullptr;
  if (obuff) {
    ofree(obuff);
    obuff = 0;
  }
}

void convert_reset() {
  symb = 0;
  symb_cnt = 0;
  konst = nullptr;
  const_cnt = 0;
  pcode = pc = 0;
  fcount = 0;
  epc = nullptr;
  ecount = 0;
  p_clrstarts();
  std::memset(kbuf, 0, sizeof kbuf);
  std::memset(ecodebuf, 0, sizeof ecodebuf);
  parse_reset();
}

}  // namespace krel
