#include "runtime/hooks.h"

#include <cstring>

#include "entries/obj.h"
#include "host/host.h"
#include "runtime/interp.h"
#include "runtime/linkentry.h"
#include "host/track.h"
#include "support/omalloc.h"

namespace krel {

namespace {

constexpr int HOOKNAMESIZE = 15;  // names have 11 characters; a copy takes at most 14

// the callee's name from its control record, at most 14 characters
void calleename(char* nb, dos::farptr v) {
  nb[0] = 0;
  dos::farptr vn = v ? dos::rd32(dos::fpadd(v, host::VC_VNAME)) : 0;
  if (!vn) return;
  int k = 0;
  for (; k < HOOKNAMESIZE - 1; k++) {
    nb[k] = char(dos::rd8(dos::fpadd(vn, VN_NAME + k)));
    if (!nb[k]) return;
  }
  nb[k] = 0;
}

bool inospace(dos::farptr p) {
  const objspace& o = om();
  return o.ospace && dos::fpcmp(p, o.ospace) >= 0 && dos::fpcmp(p, o.oend) < 0;
}

int hook(dos::farptr curtop, uint16_t si, uint16_t es, int pcount,
         int (*way)(uint16_t, uint16_t)) {
  char nb[HOOKNAMESIZE];
  dos::farptr ent =
      dos::mkfp(dos::fpseg(curtop), uint16_t(dos::fpoff(curtop) - host::SE_SIZE * (pcount + 1)));
  dos::farptr v = dos::rd32(dos::fpadd(ent, host::SE_DATA));
  dos::farptr code = v ? dos::rd32(dos::fpadd(v, host::VC_CODE)) : 0;
  // a callee without a control record goes to the host's handler as it is
  if (v && !code) {
    calleename(nb, v);
    if (linkit(nb)) return -1;
    code = dos::rd32(dos::fpadd(v, host::VC_CODE));
  }
  dos::farptr c = dos::norm(code);
  bool inobj = code && inospace(c);
  // the entries counted, held by their ids across the call: it may link,
  // load and unload, and so sort the table
  objid counti = 0, countj = 0;
  int i = -1, j = -1;
  if (inobj) {
    // Found by address, so that a module's procedures without entries of
    // their own, and a callee whose name another library holds too, count
    // on the blocks that hold the running code; its record is known, as its
    // code goes when the block holding it goes.
    if (callee(v, c, &i, &j)) {
      if (i >= 0 && usageup(i)) counti = objidof(i);
      if (j >= 0 && usageup(j)) countj = objidof(j);
    }
    callin(c);
  }
  int retval = way(si, es);
  if (inobj) callout();
  if (int k = objfindat(counti, i); k >= 0) usagedown(k);
  if (int k = objfindat(countj, j); k >= 0) usagedown(k);
  return retval;
}

}  // namespace

void hookinstall() {
  if (!host::attached()) return;
  uint16_t table = dos::rd16(dos::fpadd(host::PLANKTON(), host::PLANKTON_HT));
  dos::wr16(dos::mkfp(host::dseg(), uint16_t(table + host::HT_DO)), host::codeoff(hk_do0));
  dos::wr16(dos::mkfp(host::dseg(), uint16_t(table + host::HT_FUNC)), host::codeoff(hk_func0));
}

int hk_do1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount) {
  return hook(curtop, si, es, pcount, hk_do2);
}

int hk_func1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount) {
  return hook(curtop, si, es, pcount, hk_func2);
}

int linkit(char* oname) {
  dos::farptr s = host::_get_sym(host::LINKPROC);
  host::_putsym(s);
  host::_putq(0);
  host::_putc(oname);
  host::_xdo(1);
  char cod[OBJTYPESIZE] = "cod";
  int i;
  return findobj(cod, oname, &i) && obj[i].usage ? 1 : 0;
}

}  // namespace krel
