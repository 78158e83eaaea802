// One conversion: the work area and the input buffer come from the object
// space and are always given back, whatever the outcome; the symbol table is
// read straight into the output buffer behind its header.
#include "convert/converto.h"

#include <cstdio>

#include "convert/bldbuf.h"
#include "convert/global.h"
#include "convert/parseobj.h"
#include "platform/files.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

uint16_t convertobj(const char* prgname, dos::farptr pbuff, uint16_t pbsize, uint16_t* symsize) {
  if (pbsize < PCHEADSIZE) {
    // no room even for a header; a module that is not there is reported
    // missing, by the reader as for any other module
    int fh = parse_open(prgname);
    if (fh < 0) return 0;
    // what the file begins with says whether it is a module at all
    uint8_t b;
    if (dos::dread(fh, &b, 1) == 1) cv().firstrec = b;
    dos::dclose(fh);
    msg1("TOOBIG", "[convertobj]", prgname);
    return 0;
  }
  cv().pcode = cv().pc = omalloc(pbsize);
  cv().fcount = 0;
  cv().epc = cv().bufs->ecodebuf;
  cv().ecount = 0;
  p_clrstarts();
  cv().symb = dos::fpadd(pbuff, PCHEADSIZE);
  cv().symb_cnt = 0;
  cv().konst = cv().bufs->kbuf;
  cv().const_cnt = 0;
  cv().obuff = omalloc(OBSIZE);
  if (!cv().pcode || !cv().obuff) {
    msg1("MALLOC", "[convertobj]", prgname);
    p_free();
    return 0;
  }
  if (!parse_obj(prgname, pbsize) || !p_chkcode()) {
    p_free();
    return 0;
  }
  dos::farptr end = p_bldbuf(pbuff, pbsize);
  if (!end) {
    msg1("TOOBIG", "[convertobj]", prgname);
    p_free();
    return 0;
  }
  *symsize = uint16_t(pc_symsize(uint32_t(cv().symb_cnt)));
  p_free();
  return uint16_t(dos::lin(end) - dos::lin(pbuff));
}

}  // namespace krel
