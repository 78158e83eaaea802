#include "library/pieces.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entries/obj.h"
#include "library/mtbuf.h"
#include "platform/mem.h"
#include "pcode/pfnames.h"
#include "support/clib.h"

namespace krel {

namespace {

bool isstatics(const piece& p) { return std::strcmp(p.name, STATICSNAME) == 0; }

}  // namespace

int findmember(const char* type, const char* name, const char* module, int symidx) {
  char n[OBJNAMESIZE];
  std::snprintf(n, sizeof n, "%s", name);
  lower(n);
  // names of two modules' procedures may meet: the owner decides
  char t[OBJTYPESIZE];
  std::snprintf(t, sizeof t, "%s", type);
  int first, last;
  objrange(n, t, &first, &last);
  for (int k = first; k < last; k++)
    if (std::strcmp(obj[k].objname, module) == 0 && (symidx < 0 ? obj[k].symidx != 0 : obj[k].symidx == symidx))
      return k;
  return -1;
}

int modread(int i, modinfo& m, char* why, size_t nwhy) {
  m = {};
  // The entry stays loaded on return, after a failed check too, so releasing it is up to the
  // caller.
  if (!obj[i].p) loadobjt(i);
  if (!obj[i].p) {
    std::snprintf(why, nwhy, "its entry cannot be loaded");
    return 0;
  }
  uint16_t len = obj[i].len;
  if (len < PCHEADSIZE) {
    std::snprintf(why, nwhy, "its entry of %u bytes is shorter than a header", unsigned(len));
    return 0;
  }
  dos::farptr b = objdata(i);
  // Held in 32 bits for the range test below: m.konst keeps the low 16 bits, where 65568 would
  // become 32.
  uint32_t konst = dos::rd32(dos::fpadd(b, PCH_KONST));
  m.konst = uint16_t(konst);
  m.length = pc_length(b);
  m.chksum = dos::rd16(dos::fpadd(b, PCH_CHKSUM));
  // get_pfnames reads the symbol table up to konst: it must lie in the entry
  if (konst < PCHEADSIZE || konst > len || (konst - PCHEADSIZE) % VN_SIZE != 0) {
    std::snprintf(why, nwhy, "its symbol table ends at %lu, outside its entry of %u bytes",
                  static_cast<unsigned long>(konst), unsigned(len));
    return 0;
  }
  char list[PFLISTSIZE];
  if (!get_pfnames(b, list, PFLISTSIZE)) {
    std::snprintf(why, nwhy, "its code blocks cannot be listed");
    return 0;
  }
  char* at = list;
  for (pfgroup g; pfnext(&at, &g);) {
    piece p{};
    std::memcpy(p.name, g.name, strnlen(g.name, sizeof p.name - 1));  // p{} ends it
    p.symidx = uint16_t(std::atoi(g.num));
    p.off = uint16_t(std::atoi(g.off));
    p.len = uint16_t(std::atoi(g.len));
    p.symtype = vn_symtype(pc_record(b, p.symidx));
    m.pieces.push_back(p);
  }
  return 1;
}

int pieceentry(const char* module, const piece& p) {
  if (isstatics(p)) return findmember("sta", module, module, -1);
  return findmember("cod", p.name, module, -1);
}

int firstcopy(int i) {
  int first, last;
  objrange(obj[i].name, "obj", &first, &last);
  for (int k = first; k < last && k < i; k++)
    if (obj[k].file == obj[i].file) return k;
  return i;
}

int mainentry(const char* module) { return findmember("cod", module, module, 0); }

const char* piecekind(const piece& p) {
  if (isstatics(p) || p.symtype == SYM_STATICS) return "statics";
  if (p.name[0] == '$') return "expression";
  return "proc/func";
}

}  // namespace krel
