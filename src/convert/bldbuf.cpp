// The builder reads what the reader collected: the symbol table in place in
// the output buffer, the constants in kbuf, the segments' p-code in the work
// area (starts in pfunc) and the expressions in ecodebuf (starts in expr).
// A symbol entry owns code when the low word of its vcb is not 0: an entry
// named "$..." owns the next expression, any other owns the segment whose
// index is in that word.
#include "convert/bldbuf.h"

#include <cstring>

#include "convert/global.h"
#include "support/msg.h"

namespace krel {

using dos::farptr;

namespace {

// where one piece of code lies: in ecodebuf (ecode) or in the work area
struct piece {
  const uint8_t* ecode;
  farptr pcod;
  uint16_t len;
};

// every last expression and segment gets an end
void endmarks() {
  if (cv().ecount >= 0 && cv().ecount < MAXEXPR) cv().expr[cv().ecount] = cv().epc;
  if (cv().fcount >= 0 && cv().fcount < MAXFUNC) cv().pfunc[cv().fcount] = cv().pc;
}

// the piece of expression k, or of segment w; false when this module
// recorded no such piece
bool findpiece(bool isexpr, uint16_t w, int k, piece* pp) {
  // a piece runs up to the next recorded start (or the end mark)
  if (isexpr) {
    if (k >= MAXEXPR || !cv().expr[k]) return false;
    const uint8_t* end = nullptr;
    for (int j = k + 1; j < MAXEXPR && !end; j++) end = cv().expr[j];
    if (!end || end < cv().expr[k]) return false;
    *pp = {cv().expr[k], 0, uint16_t(end - cv().expr[k])};
    return true;
  }
  if (w == 0 || w > cv().fcount || !cv().pfunc[w - 1]) return false;
  farptr end = 0;
  for (int j = w; j <= cv().fcount && !end; j++) end = cv().pfunc[j];
  if (!end || dos::fpcmp(end, cv().pfunc[w - 1]) < 0) return false;
  *pp = {nullptr, cv().pfunc[w - 1], uint16_t(dos::lin(end) - dos::lin(cv().pfunc[w - 1]))};
  return true;
}

farptr entry(int i) { return dos::fpadd(cv().symb, int32_t(i) * VN_SIZE); }
bool isexprsym(farptr e) { return dos::rd8(dos::fpadd(e, VN_NAME)) == '$'; }

}  // namespace

int p_chkcode() {
  endmarks();
  int k = 0;
  for (int i = 0; i < cv().symb_cnt; i++) {
    farptr e = entry(i);
    uint16_t w = vn_code(e);
    if (w == 0) continue;
    piece pp;
    if (!findpiece(isexprsym(e), w, k, &pp)) {
      char name[VN_NAMESIZE + 1];
      vn_name(name, e);
      msg1("NOCODE", "[bldbuf, p_chkcode]", name);
      return 0;
    }
    if (isexprsym(e)) k++;
  }
  return 1;
}

farptr p_bldbuf(farptr pbuff, uint16_t pbsize) {
  uint32_t symb_siz = uint32_t(cv().symb_cnt) * VN_SIZE;
  uint32_t const_siz = uint32_t(cv().const_cnt) * CONSTSIZE;
  if (PCHEADSIZE + symb_siz + const_siz > pbsize) return 0;
  dos::fill(pbuff, 0, PCHEADSIZE);
  dos::wr32(dos::fpadd(pbuff, PCH_KONST), uint16_t(symb_siz + PCHEADSIZE));

  uint32_t pos = PCHEADSIZE + symb_siz;  // where the next piece goes
  dos::put(dos::fpadd(pbuff, int32_t(pos)), cv().bufs->kbuf, const_siz);
  pos += const_siz;

  endmarks();
  int k = 0;
  for (int i = 0; i < cv().symb_cnt; i++) {
    farptr e = entry(i);
    farptr vcb = dos::fpadd(e, VN_VCB);
    uint16_t w = dos::rd16(vcb);
    if (w == 0) continue;
    dos::wr32(vcb, uint16_t(pos));
    bool isexpr = isexprsym(e);
    piece pp;
    if (!findpiece(isexpr, w, k, &pp)) return 0;
    if (isexpr) k++;
    // a piece may not reach the last byte of the room
    if (pos + pp.len >= pbsize) return 0;
    farptr to = dos::fpadd(pbuff, int32_t(pos));
    if (pp.ecode)
      dos::put(to, pp.ecode, pp.len);
    else
      dos::move(to, pp.pcod, pp.len);
    pos += pp.len;
  }
  dos::wr16(dos::fpadd(pbuff, PCH_LENGTH), uint16_t(pos));
  dos::wr16(dos::fpadd(pbuff, PCH_CHKSUM), p_chksum(pbuff));
  return dos::fpadd(pbuff, int32_t(pos));
}

uint16_t p_chksum(farptr pbuff) {
  uint16_t length = pc_length(pbuff);
  // the buffer's bounds are checked once, the words are read natively
  return pc_chksum(dos::at(pbuff, length), length);
}

}  // namespace krel
