// Conversion state and its release.
#include "convert/global.h"

#include <cstring>

#include "convert/parseobj.h"
#include "platform/bind.h"
#include "support/omalloc.h"

namespace krel {

conversion& cv() { return *bound().conv; }

void p_clrstarts() {
  for (dos::farptr& f : cv().pfunc) f = 0;
  for (uint8_t*& e : cv().expr) e = nullptr;
}

// Zeroes the counts as well, so convertobj must work out *symsize from symb_cnt before it calls
// this.
void p_free() {
  cv().symb_cnt = 0;
  cv().const_cnt = 0;
  cv().ecount = 0;
  if (cv().pcode) {
    ofree(cv().pcode);
    cv().pcode = 0;
  }
  // Forgotten, not freed: symb points into the caller's output buffer, and konst into kbuf.
  cv().symb = 0;
  cv().konst = nullptr;
  if (cv().obuff) {
    ofree(cv().obuff);
    cv().obuff = 0;
  }
}

}  // namespace krel
