#include "runtime/hooks.h"

#include <cstring>

#include "entries/obj.h"
#include "runtime/host.h"
#include "runtime/interp.h"
#include "support/omalloc.h"
#include "support/reset.h"

namespace krel {

namespace {

constexpr int HOOKNAMESIZE = 15;  // names have 11 characters; a copy takes at most 14
constexpr char LINKPROC[] = "_D_C_UNDEF";

dos::farptr hp;  // scratch: the callee's code address, normalised

// the callee's name from its control record, at most 14 characters
void calleename(char* nb, dos::farptr v) {
  nb[0] = 0;
  dos::farptr vn = v ? dos::rd32(dos::fpadd(v, host::VC_VNAME)) : 0;
  if (!vn) return;
  int k = 0;
  for (; k < HOOKNAMESIZE - 1; k++) {
    nb[k] = char(dos::rd8(dos::fpadd(vn, host::VN_NAME + k)));
    if (!nb[k]) return;
  }
  nb[k] = 0;
}

// the callee's "cod" entry *i and its module's "obj" entry *j, by name
bool findcallee(char* nb, int* i, int* j) {
  char cod[OBJTYPESIZE] = "cod";
  if (!findobj(cod, nb, i)) return false;
  char type[OBJTYPESIZE] = "obj";
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[*i].objname, sizeof name);
  return findobj(type, name, j) != 0;
}

bool inospace(dos::farptr p) {
  return ospace && dos::fpcmp(p, ospace) >= 0 && dos::fpcmp(p, oend) < 0;
}

int hook(dos::farptr curtop, uint16_t si, uint16_t es, int pcount,
         int (*way)(uint16_t, uint16_t)) {
  char nb[HOOKNAMESIZE];
  dos::farptr ent =
      dos::mkfp(dos::fpseg(curtop), uint16_t(dos::fpoff(curtop) - host::SE_SIZE * (pcount + 1)));
  dos::farptr v = dos::rd32(dos::fpadd(ent, host::SE_DATA));
  // a callee without a control record goes to the host's handler as it is
  if (v && !dos::rd32(dos::fpadd(v, host::VC_CODE))) {
    calleename(nb, v);
    if (linkit(nb)) return -1;
  }
  dos::farptr code = v ? dos::rd32(dos::fpadd(v, host::VC_CODE)) : 0;
  hp = dos::norm(code);
  bool track = false;
  int i = -1, j = -1;
  int16_t objsrtd = objsorted;
  if (code && inospace(hp)) {
    calleename(nb, v);
    track = findcallee(nb, &i, &j);
  }
  if (track) {
    obj[i].usage++;
    obj[j].usage++;
    objsrtd = objsorted;
  }
  int retval = way(si, es);
  // the call may have re-sorted the table: the indices are looked up again
  if (track && objsorted != objsrtd) track = findcallee(nb, &i, &j);
  if (track) {
    obj[i].usage--;
    obj[j].usage--;
  }
  return retval;
}

}  // namespace

void hookinstall() {
  if (!host::attached()) return;
  uint16_t table = dos::rd16(dos::fpadd(host::PLANKTON(), host::PLANKTON_HT));
  dos::wr16(dos::mkfp(host::dseg(), uint16_t(table + host::HT_DO)), host::codeoff(_DO0));
  dos::wr16(dos::mkfp(host::dseg(), uint16_t(table + host::HT_FUNC)), host::codeoff(_FUNC0));
}

int _DO1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount) {
  return hook(curtop, si, es, pcount, _DO2);
}

int _FUNC1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount) {
  return hook(curtop, si, es, pcount, _FUNC2);
}

int linkit(char* oname) {
  dos::farptr s = host::_get_sym(LINKPROC);
  host::_putsym(s);
  host::_putq(0);
  host::_putc(oname);
  host::_xdo(1);
  char cod[OBJTYPESIZE] = "cod";
  int i;
  return findobj(cod, oname, &i) && obj[i].usage ? 1 : 0;
}

void runtime_reset() {
  hp = 0;
  host::detach();
}

}  // namespace krel
