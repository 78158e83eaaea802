#include "runtime/linkentry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "host/host.h"
#include "host/track.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "pcode/pcode.h"
#include "platform/bind.h"
#include "runtime/interp.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

bool sameword(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

linking& ls() { return *bound().link; }
ostats& ostat() { return om().ostat; }

int linkonce(const char* name, int* m, linkfail* why) {
  char type[OBJTYPESIZE] = "cod";
  char nm[OBJNAMESIZE] = {};
  std::strncpy(nm, name, sizeof nm - 1);
  int i;
  *why = linkfail::noentry;
  if (!findobj(type, nm, &i)) return -1;
  *why = linkfail::noload;
  if (!getobjat(i)) return -1;
  // the entries are held by their ids, with the data blocks they hold: the
  // start may sort the table and bring in same-named entries of other
  // libraries
  *m = moduleof(i);
  dos::farptr ip = obj[i].p, mp = *m >= 0 ? obj[*m].p : 0;
  objid iid = objidof(i), mid = *m >= 0 ? objidof(*m) : 0;
  uint16_t before = *m >= 0 ? obj[*m].usage : 0;
  // a procedure with a use is linked already (a running call counts on top
  // of its link): linking it again takes no second use of its module
  bool linked = obj[i].usage != 0;
  *why = linkfail::refused;
  if (!p_init(i)) return -1;
  i = objheld(iid, ip);
  *m = mp ? objheld(mid, mp) : i >= 0 ? moduleof(i) : -1;
  if (i < 0 || *m < 0) return -1;
  if (!linked) marklinked(i, *m, before);
  *why = linkfail::none;
  return i;
}

// One try, with the bytes it took beyond what was in use when it began.
int linktry(const char* name, int* m, linkfail* why, int32_t* need) {
  int32_t outer = ostat().high, start = ouse();
  ostat().high = start;
  int i = linkonce(name, m, why);
  *need = ostat().high - start;
  ostat().high = std::max(outer, ostat().high);
  return i;
}

}  // namespace

void marklinked(int i, int m, uint16_t before) {
  if (!obj[i].usage) obj[i].usage = 1;
  // a module counts one use per linked procedure; the start's count
  // stands for the procedure that started it
  if (obj[m].usage == before) obj[m].usage++;
}

const char* linkreason(linkfail f) {
  switch (f) {
    case linkfail::noentry: return "no cod entry of that name";
    case linkfail::noload: return "its entry cannot be loaded";
    case linkfail::refused: return "its start was refused";
    case linkfail::nocode: return "its module has no code of that name";
    case linkfail::space:
    case linkfail::toobig:
      std::snprintf(ls().reason, sizeof ls().reason, "%s: %ld bytes needed, %ld free",
                    f == linkfail::space ? "the object space cannot hold it" : "too large for the object space",
                    long(ls().need), long(ls().free));
      return ls().reason;
    case linkfail::none: break;
  }
  return "the link procedure left it without code";
}

int linkentry(const char* name, int* m, linkfail* why) {
  struct depth {
    depth() { ls().depth++; }
    ~depth() { ls().depth--; }
  } d;
  uint32_t refused = ostat().refused;
  int32_t need;
  int i;
  {
    msghold hold;
    i = linktry(name, m, why, &need);
    if (i >= 0 || ostat().refused == refused) {
      hold.pass();
      if (ls().depth == 1) ls().seen.need = std::max(ls().seen.need, need);
      return i;
    }
  }
  // the object space could not hold it: what is not in use goes, and the
  // link is tried once more from there
  releaseunused(&ls().seen.released);
  bool empty = ostat().live == 0;
  int32_t free = ototal(), start = ouse();
  refused = ostat().refused;
  i = linktry(name, m, why, &need);
  if (ls().depth == 1) ls().seen.need = std::max(ls().seen.need, need);
  if (i < 0 && ostat().refused != refused) {
    ls().need = ostat().refusedat - start;
    ls().free = free;
    *why = empty ? linkfail::toobig : linkfail::space;
  }
  return i;
}

void linkwatch() { ls().seen = {}; }
const linkwatching& linkwatched() { return ls().seen; }

dos::farptr modcode(int m, const char* name) {
  dos::farptr buf = objdata(m), found = 0;
  uint16_t konst = pc_konst(buf);
  for (int k = 1; k < pc_records(konst); k++) {
    dos::farptr rec = pc_record(buf, uint32_t(k));
    char rn[VN_NAMESIZE + 1];
    vn_name(rn, rec);
    if (!sameword(rn, name)) continue;
    dos::farptr vc = vn_vcb(rec);
    if (dos::farptr c = vc ? dos::rd32(dos::fpadd(vc, host::VC_CODE)) : 0) found = c;
  }
  return found;
}

}  // namespace krel
