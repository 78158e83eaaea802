// Start-up and shut-down of linked modules. A module's p-code buffer is
// addressed from offset 0 of its own 16-byte aligned segment; while it is
// started its header holds the constant table's far address and its symbol
// records hold far pointers to control records in place of code offsets.
#include "runtime/interp.h"

#include <cstring>

#include "entries/obj.h"
#include "entries/release.h"
#include "runtime/host.h"
#include "support/msg.h"

namespace krel {

using dos::farptr;

namespace {

constexpr char TAGINIT[] = "[interp, p_init]";
constexpr char TAGTERM[] = "[interp, p_term]";
constexpr uint16_t CODEHEAD = 22;  // a code block's header, before its content
constexpr uint8_t SYM_EXTERN = 0;  // resolved through the host
constexpr uint8_t SYM_STATICS = 2;

// the module of entry j, loaded; -1 when it cannot be had
int module(int j) {
  char type[OBJTYPESIZE] = "obj";
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[j].objname, sizeof name);
  int m;
  return getobj(type, name, &m) && obj[m].p ? m : -1;
}

// record k in the buffer's own segment, as the host sees it in vname
farptr record(farptr buf, int k) {
  return dos::mkfp(dos::fpseg(buf), uint16_t(host::VN_SIZE * (k + 1)));
}
farptr vcbof(farptr rec) { return dos::rd32(dos::fpadd(rec, host::VN_VCB)); }
uint8_t symtype(farptr rec) { return dos::rd8(dos::fpadd(rec, host::VN_SYMTYPE)); }
// records 1 .. n-1 lie before the constant table
int records(uint16_t konst) { return konst > host::VN_SIZE ? konst / host::VN_SIZE - 1 : 0; }

// The code at offset off of module m's buffer, for its main code entry j.
// A freshly converted module is one buffer; a module loaded from a library
// has its code pieces in the main code entry's own block, which begins at
// the offset where the module entry's data ends.
farptr codeaddr(int j, int m, uint16_t off) {
  farptr buf = objdata(m);
  uint32_t cod = dos::lin(obj[j].p);
  if (cod == dos::lin(buf) + obj[m].len || off < obj[m].len) return dos::mkfp(dos::fpseg(buf), off);
  return dos::fpadd(obj[j].p, off - obj[m].len);
}

// the buffer offset of code address c, or 0 when c is not module m's code
uint16_t codeoff(int j, int m, farptr c) {
  farptr buf = objdata(m);
  uint32_t a = dos::lin(c), b = dos::lin(buf), cod = dos::lin(obj[j].p);
  if (a >= b && a - b < 0x10000 && dos::fpseg(c) == dos::fpseg(buf)) return uint16_t(a - b);
  if (obj[j].p && a >= cod && a - cod <= obj[j].len) return uint16_t(a - cod + obj[m].len);
  return 0;
}

// Fill the header of the code block at x and give the record's control
// record the code: where the content begins, the paragraph of the symbol
// table, and the interpreter's entry.
void fillhead(farptr x, farptr buf, farptr rec) {
  dos::wr16(dos::fpadd(x, 1), uint16_t(dos::fpoff(x) + CODEHEAD));
  dos::wr16(dos::fpadd(x, 4), uint16_t(dos::fpseg(buf) + 1));
  dos::wr32(dos::fpadd(x, 14), host::PLANKTON());
  if (farptr vc = vcbof(rec)) dos::wr32(dos::fpadd(vc, host::VC_CODE), x);
}

// Start module m for entry j: resolve or create every symbol's control
// record, then run the statics. Everything that can fail is obtained first,
// so that a failure leaves the module as it was. Every control record exists
// before any statics code runs, so a procedure that the statics call links
// through a nested p_init that only fills its code header.
int startmod(int j, int m) {
  farptr buf = objdata(m);
  uint16_t konst = dos::rd16(buf);
  int n = records(konst);
  uint16_t sym = obj[j].symidx;
  char oname[OBJNAMESIZE];
  std::memcpy(oname, obj[m].name, sizeof oname);
  bool statics = false;
  for (int k = 1; k < n; k++) statics = statics || symtype(record(buf, k)) == SYM_STATICS;
  if (sym && statics) {
    char type[OBJTYPESIZE] = "sta";
    char name[OBJNAMESIZE];
    std::memcpy(name, oname, sizeof name);
    int s;
    if (!getobj(type, name, &s)) {
      msg1("NOSTA", TAGINIT, oname);
      return 0;
    }
  }
  farptr made[PSYMMAX];
  for (int k = 1; k < n; k++) {
    made[k] = 0;
    if (symtype(record(buf, k)) == SYM_EXTERN) continue;
    made[k] = host::_xalloc(host::VC_SIZE);
    if (!made[k]) {
      char name[host::VN_NAMESIZE + 1] = {};
      dos::get(name, record(buf, k), host::VN_NAMESIZE);
      msg1("MALLOC", TAGINIT, name);
      for (int q = 1; q < k; q++) host::_xfree(made[q]);
      return 0;
    }
  }
  obj[m].stat |= OBJ_STARTING;
  dos::wr32(buf, dos::mkfp(dos::fpseg(buf), konst));
  for (int k = 1; k < n; k++) {
    farptr rec = record(buf, k);
    uint16_t off = dos::rd16(dos::fpadd(rec, host::VN_VCB));
    // Through a procedure entry only that procedure's code is in memory:
    // the other procedures start unlinked, so that their first call links them.
    farptr x = sym && off ? 0 : codeaddr(j, m, off);
    if (symtype(rec) == SYM_EXTERN) {
      char name[host::VN_NAMESIZE + 1] = {};
      dos::get(name, rec, host::VN_NAMESIZE);
      dos::wr32(dos::fpadd(rec, host::VN_VCB), host::_get_sym(name));
    } else {
      farptr vc = made[k];
      host::_bset(vc, 0, host::VC_SIZE);
      dos::wr32(dos::fpadd(vc, host::VC_CODE), x);
      dos::wr32(dos::fpadd(vc, host::VC_VNAME), rec);
      dos::wr32(dos::fpadd(rec, host::VN_VCB), vc);
    }
    if (!sym && off) fillhead(x, buf, rec);
  }
  // The statics run host code, which may link, load and sort: indices are
  // taken afresh by name after each run.
  for (int k = 1; k < n; k++) {
    farptr rec = record(buf, k);
    if (symtype(rec) != SYM_STATICS) continue;
    int s = -1;
    if (sym) {
      char type[OBJTYPESIZE] = "sta";
      char name[OBJNAMESIZE];
      std::memcpy(name, oname, sizeof name);
      if (!getobj(type, name, &s)) {
        msg1("NOSTA", TAGINIT, oname);
        continue;
      }
      fillhead(obj[s].p, buf, rec);
    }
    host::_putsym(vcbof(rec));
    host::_putq(0);
    host::_xdo(0);
    if (sym && (s = objindex("sta", oname)) >= 0) {
      // the block has run: it may go, though the module is still starting
      int o = objindex("obj", oname);
      if (o >= 0) obj[o].stat &= uint16_t(~OBJ_STARTING);
      release(s);
      if (o >= 0) obj[o].stat |= OBJ_STARTING;
    }
    if ((m = objindex("obj", oname)) >= 0) obj[m].usage++;
  }
  if ((m = objindex("obj", oname)) >= 0) obj[m].stat &= uint16_t(~OBJ_STARTING);
  return 1;
}

}  // namespace

int p_init(int j) {
  char type[OBJTYPESIZE], name[OBJNAMESIZE];
  std::memcpy(type, obj[j].type, sizeof type);
  std::memcpy(name, obj[j].name, sizeof name);
  int m = module(j);
  if (m < 0) {
    msg1("NOOBJ", TAGINIT, obj[j].objname);
    return 0;
  }
  uint16_t sym = obj[j].symidx;
  if (!obj[j].p) {
    msg1("LOAD", TAGINIT, name);
    return 0;
  }
  farptr buf = objdata(m);
  uint16_t konst = dos::rd16(buf);
  if (records(konst) > PSYMMAX || (sym && sym >= records(konst))) {
    msg1("NOSYM", TAGINIT, name);
    return 0;
  }
  // A module whose start is running only links its entry: its records
  // already hold control records, not code offsets.
  if (obj[m].usage == 0 && !(obj[m].stat & OBJ_STARTING)) {
    int16_t sorted = objsorted;
    if (!startmod(j, m)) return 0;
    // the statics may have sorted the table or released the entry's data
    if (objsorted != sorted) j = objindex(type, name);
    if (j < 0 || !obj[j].p) {
      msg1("LOAD", TAGINIT, name);
      return 0;
    }
  } else {
    dos::wr32(buf, dos::mkfp(dos::fpseg(buf), konst));
  }
  if (sym) fillhead(obj[j].p, buf, record(buf, sym));
  return 1;
}

int p_term(int j) {
  char type[OBJTYPESIZE] = "obj";
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[j].objname, sizeof name);
  int m;
  if (!findobj(type, name, &m) || !obj[m].p) {
    msg1("NOOBJ", TAGTERM, obj[j].objname);
    return 0;
  }
  farptr buf = objdata(m);
  uint16_t konst = dos::rd16(buf);
  int n = records(konst);
  uint16_t sym = obj[j].symidx;
  if (sym && sym < n) {
    if (farptr vc = vcbof(record(buf, sym))) dos::wr32(dos::fpadd(vc, host::VC_CODE), 0);
  }
  // Other procedures of the module stay linked and keep the constant
  // table's address until the module's last use.
  if (obj[m].usage != 1) return 1;
  dos::wr32(buf, konst);
  // Its control records stay allocated: the host may still hold pointers
  // to them. Every record that holds the module's code loses it, and those
  // made here lose their code in any case, so a call through one meets an
  // unlinked procedure, not freed code.
  for (int k = 1; k < n; k++) {
    farptr rec = record(buf, k);
    farptr vc = vcbof(rec);
    farptr c = vc ? dos::rd32(dos::fpadd(vc, host::VC_CODE)) : 0;
    uint16_t off = !sym && c ? codeoff(j, m, c) : 0;
    if (vc && (off || symtype(rec) != SYM_EXTERN)) dos::wr32(dos::fpadd(vc, host::VC_CODE), 0);
    dos::wr32(dos::fpadd(rec, host::VN_VCB), off);
  }
  return 1;
}

}  // namespace krel
