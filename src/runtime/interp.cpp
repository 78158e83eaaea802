// Start-up and shut-down of linked modules. A module's p-code buffer is
// addressed from offset 0 of its own 16-byte aligned segment; while it is
// started its header holds the constant table's far address and its symbol
// records hold far pointers to control records in place of code offsets.
#include "runtime/interp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pcode/pcode.h"
#include "entries/obj.h"
#include "format/member.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "host/host.h"
#include "host/track.h"
#include "support/msg.h"

namespace krel {

using dos::farptr;

namespace {

constexpr char TAGINIT[] = "[interp, p_init]";

// the module of entry j (of its own library when it has one), loaded; -1
// when it cannot be had
int module(int j) {
  int m = moduleof(j);
  if (m < 0) return -1;
  if (!obj[m].p && !loadobjt(m)) return -1;
  return obj[m].p ? m : -1;
}

// the "sta" entry of module m's library, loaded; -1 when it cannot be had
int staticsof(int m) {
  int first, last;
  objrange(obj[m].name, "sta", &first, &last);
  for (int k = first; k < last; k++) {
    if (obj[k].file != obj[m].file) continue;
    if (!obj[k].p && !loadobjt(k)) return -1;
    return obj[k].p ? k : -1;
  }
  return -1;
}

// The entry that holds the code of module m's statics record k, loaded, for
// a start through procedure entry j: the "sta" entry for the block named
// STATICS$, the module's own "cod" entry of that symbol for any other (the
// procedure scan gives those one), so that no record runs another's code;
// -1 when it cannot be had.
int staticsblock(int j, int m, int k) {
  char name[VN_NAMESIZE + 1];
  vn_name(name, pc_segrecord(objdata(m), k));
  if (std::strcmp(name, STATICSNAME) == 0) return staticsof(m);
  if (j >= 0 && obj[j].symidx == k && obj[j].p) return j;
  for (int c = 0; c < objl; c++) {
    // the first letters told apart before the whole names
    if (!istype(c, "cod") || obj[c].symidx != k || obj[c].file != obj[m].file || obj[c].objname[0] != obj[m].name[0] ||
        !libfmt::ownedby(obj[c].type, obj[c].objname, obj[m].name))
      continue;
    if (!obj[c].p && !loadobjt(c)) return -1;
    return obj[c].p ? c : -1;
  }
  return -1;
}

void refuse(const char* code, const char* name, const char* fmt, unsigned a, unsigned b) {
  char detail[48];
  std::snprintf(detail, sizeof detail, fmt, a, b);
  msg2(code, TAGINIT, name, detail);
}

// Everything p_init will read or write must lie inside the entries it
// works on: the header and the symbol table inside the module's data, every
// code block it fills inside the data of the entry that holds it.
bool checked(int j, int m, bool start) {
  uint16_t len = obj[m].len;
  if (len < PCHEADSIZE) {
    refuse("BADOBJ", obj[m].name, "len %u header %u", len, PCHEADSIZE);
    return false;
  }
  farptr buf = objdata(m);
  uint16_t konst = pc_konst(buf);
  if (konst < PCHEADSIZE || konst > len) {
    refuse("BADOBJ", obj[m].name, "konst %u len %u", konst, len);
    return false;
  }
  uint16_t sym = obj[j].symidx;
  if (pc_records(konst) > MAXSYMB || (sym && sym >= pc_records(konst))) {
    msg1("NOSYM", TAGINIT, obj[j].name);
    return false;
  }
  if (sym && obj[j].len < CODEHEAD) {
    refuse("SHORTCOD", obj[j].name, "len %u header %u", obj[j].len, CODEHEAD);
    return false;
  }
  if (!start || sym) return true;
  // a main entry's start fills the header of every block at a code offset,
  // and runs the statics block at its offset: statics without one would run
  // the module's header
  for (int k = 1; k < pc_records(konst); k++) {
    uint16_t off = vn_code(pc_segrecord(buf, k));
    if (!off && vn_symtype(pc_segrecord(buf, k)) == SYM_STATICS) {
      msg1("NOSTA", TAGINIT, obj[m].name);
      return false;
    }
    if (off && (off < len || uint32_t(off - len) + CODEHEAD > obj[j].len)) {
      refuse("BADOBJ", obj[m].name, "code %u len %u", off, unsigned(len) + obj[j].len);
      return false;
    }
  }
  return true;
}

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

// Fill the header of the code block at x and give the record's control
// record the code: where the content begins, the paragraph of the symbol
// table, and the interpreter's entry.
void fillhead(farptr x, farptr buf, farptr rec) {
  dos::wr16(dos::fpadd(x, CH_CONTENT), uint16_t(dos::fpoff(x) + CODEHEAD));
  dos::wr16(dos::fpadd(x, CH_SYMPARA), uint16_t(dos::fpseg(buf) + PCHEADSIZE / 16));
  dos::wr32(dos::fpadd(x, CH_PLANKTON), host::PLANKTON());
  if (farptr vc = vn_vcb(rec)) {
    dos::wr32(dos::fpadd(vc, host::VC_CODE), x);
    coderec(vc);
  }
}

// What a start changes, so that a start that cannot be completed can be
// undone: the module's header and symbol records, and the code headers it
// fills in the main code entry.
struct undo {
  std::vector<uint8_t> head;  // the module's data up to the constant table
  std::vector<uint8_t> code;  // the main code entry's data (main entries only)
};

void keep(undo& u, int j, int m, uint16_t konst) {
  u.head.resize(konst);
  dos::get(u.head.data(), objdata(m), konst);
  if (!obj[j].symidx) {
    u.code.resize(obj[j].len);
    dos::get(u.code.data(), obj[j].p, obj[j].len);
  }
}

// One start of module m for entry j, as its steps see it. The statics run
// host code, which may link, load, sort and unload: the module and its
// statics entries are held by their ids, and count only while they still
// hold the data blocks the start works on.
struct starting {
  int j, m;
  farptr buf, mp;  // the module's aligned buffer and its block
  objid mid;
  int n;         // its symbol records
  uint16_t sym;  // the entry's symbol: 0 for the main code
  char oname[OBJNAMESIZE];
};

// through a procedure entry, every statics block's entry can be had and
// holds a code header
bool staticsready(starting& st) {
  for (int k = 1; st.sym && k < st.n; k++) {
    if (vn_symtype(pc_segrecord(st.buf, k)) != SYM_STATICS) continue;
    int s = staticsblock(st.j, st.m, k);
    if (s < 0) {
      msg1("NOSTA", TAGINIT, st.oname);
      return false;
    }
    if (obj[s].len < CODEHEAD) {
      refuse("SHORTCOD", obj[s].name, "len %u header %u", obj[s].len, CODEHEAD);
      return false;
    }
    if ((st.m = objheld(st.mid, st.mp)) < 0) return false;  // loading sorts nothing; be sure
  }
  return true;
}

// a control record from the host for every symbol that is not external:
// those of the module's last start again, else new ones, kept for its next
// start; none kept when one cannot be had
bool makerecords(const starting& st, farptr made[MAXSYMB]) {
  uint16_t file = obj[st.m].file;
  const registry& r = libs();
  std::string key = std::string(file && file <= r.objfl && r.objf[file] ? r.objf[file] : "") + '\n' + st.oname;
  if (const farptr* kept = keptrecords(key, st.n)) {
    std::copy(kept, kept + st.n, made);
    return true;
  }
  made[0] = 0;
  for (int k = 1; k < st.n; k++) {
    made[k] = 0;
    if (vn_symtype(pc_segrecord(st.buf, k)) == SYM_EXTERN) continue;
    made[k] = host::_xalloc(host::VC_SIZE);
    if (!made[k]) {
      char name[VN_NAMESIZE + 1];
      vn_name(name, pc_segrecord(st.buf, k));
      msg1("MALLOC", TAGINIT, name);
      for (int q = 1; q < k; q++) host::_xfree(made[q]);
      return false;
    }
  }
  keeprecords(key, made, st.n);
  return true;
}

// every symbol record given its control record (the host's for an external
// one), and through the main code every code block its header
void linkrecords(const starting& st, const farptr made[MAXSYMB]) {
  for (int k = 1; k < st.n; k++) {
    farptr rec = pc_segrecord(st.buf, k);
    uint16_t off = vn_code(rec);
    // Through a procedure entry only that procedure's code is in memory:
    // the other procedures start unlinked, so that their first call links them.
    farptr x = st.sym && off ? 0 : codeaddr(st.j, st.m, off);
    if (vn_symtype(rec) == SYM_EXTERN) {
      char name[VN_NAMESIZE + 1];
      vn_name(name, rec);
      dos::wr32(dos::fpadd(rec, VN_VCB), host::_get_sym(name));
    } else {
      farptr vc = made[k];
      host::_bset(vc, 0, host::VC_SIZE);
      dos::wr32(dos::fpadd(vc, host::VC_CODE), x);
      dos::wr32(dos::fpadd(vc, host::VC_VNAME), rec);
      dos::wr32(dos::fpadd(rec, VN_VCB), vc);
      if (x) coderec(vc);
    }
    if (!st.sym && off) fillhead(x, st.buf, rec);
  }
}

// each statics block run through the host, from the entry that holds it; a
// statics entry loaded for it goes again once it has run, the "cod" entry of
// another statics block into *after (releasing a code entry of a module not
// yet in use would free the module). False when the module is gone
// meanwhile; *ran when a block ran.
bool runstatics(starting& st, bool* ran, std::vector<std::pair<objid, farptr>>* after) {
  farptr jp = obj[st.j].p;
  objid jid = objidof(st.j);
  *ran = false;
  for (int k = 1; k < st.n; k++) {
    farptr rec = pc_segrecord(st.buf, k);
    if (vn_symtype(rec) != SYM_STATICS) continue;
    farptr sp = 0;
    objid sid = 0;
    if (st.sym) {
      int s = staticsblock(objheld(jid, jp), st.m, k);
      if (s < 0) {
        msg1("NOSTA", TAGINIT, st.oname);
        continue;
      }
      sp = obj[s].p;
      sid = objidof(s);
      fillhead(sp, st.buf, rec);
    }
    host::_putsym(vn_vcb(rec));
    host::_putq(0);
    host::_xdo(0);
    st.m = objheld(st.mid, st.mp);
    int s = objheld(sid, sp);
    if (st.sym && s >= 0 && sp != jp) {
      if (!istype(s, "sta")) {
        after->push_back({sid, sp});
      } else {
        // the block has run: it may go, though the module is still starting
        if (st.m >= 0) obj[st.m].stat &= uint16_t(~OBJ_STARTING);
        release(s);
        if (st.m >= 0) obj[st.m].stat |= OBJ_STARTING;
      }
    }
    if (st.m < 0) return false;
    *ran = true;
  }
  return true;
}

// Start module m for entry j: resolve or create every symbol's control
// record, then run the statics. Everything that can fail is obtained first,
// so that a failure leaves the module as it was. Every control record exists
// before any statics code runs, so a procedure that the statics call links
// through a nested p_init that only fills its code header.
int startmod(int j, int m, undo& u) {
  starting st{};
  st.j = j;
  st.m = m;
  st.buf = objdata(m);
  st.mp = obj[m].p;
  st.mid = objidof(m);
  uint16_t konst = pc_konst(st.buf);
  st.n = pc_records(konst);
  st.sym = obj[j].symidx;
  std::memcpy(st.oname, obj[m].name, sizeof st.oname);
  farptr made[MAXSYMB];
  if (!staticsready(st) || !makerecords(st, made)) return 0;
  keep(u, j, st.m, konst);
  obj[st.m].stat |= OBJ_STARTING;
  dos::wr32(dos::fpadd(st.buf, PCH_KONST), dos::mkfp(dos::fpseg(st.buf), konst));
  linkrecords(st, made);
  bool ran;
  std::vector<std::pair<objid, farptr>> after;
  if (!runstatics(st, &ran, &after)) return 0;
  if ((st.m = objheld(st.mid, st.mp)) < 0) return 0;
  // one use per start, however many statics blocks it ran
  if (ran) usageup(st.m);
  obj[st.m].stat &= uint16_t(~OBJ_STARTING);
  for (auto [id, p] : after)
    if (int s = objheld(id, p); s >= 0) release(s);
  return 1;
}

// Put module m back as it was before its start: header and records, code
// headers, count and mark. The control records made stay the module's (the
// statics may have handed them out) but lose their code.
void unstart(int j, int m, uint16_t usage, const undo& u) {
  if (m < 0) return;
  farptr buf = objdata(m);
  unlinkcode(obj[m].p, span(m));
  if (j >= 0 && obj[j].p) unlinkcode(obj[j].p, span(j));
  int n = pc_records(uint16_t(u.head.size()));
  for (int k = 1; k < n; k++) {
    farptr rec = pc_segrecord(buf, k);
    if (vn_symtype(rec) == SYM_EXTERN) continue;
    if (farptr vc = vn_vcb(rec)) {
      dos::wr32(dos::fpadd(vc, host::VC_CODE), 0);
      forgetrec(vc);
    }
  }
  dos::put(buf, u.head.data(), u.head.size());
  if (j >= 0 && obj[j].p && !u.code.empty() && u.code.size() == obj[j].len)
    dos::put(obj[j].p, u.code.data(), u.code.size());
  obj[m].usage = usage;
  obj[m].stat &= uint16_t(~OBJ_STARTING);
}

}  // namespace

int p_init(int j) {
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[j].name, sizeof name);
  farptr jp = obj[j].p;
  objid jid = objidof(j);
  int m = module(j);
  if (m < 0) {
    msg1("NOOBJ", TAGINIT, obj[j].objname);
    return 0;
  }
  if (!jp || obj[j].p != jp) {
    msg1("LOAD", TAGINIT, name);
    return 0;
  }
  // A module whose start is running only links its entry: its records
  // already hold control records, not code offsets.
  bool start = obj[m].usage == 0 && !(obj[m].stat & OBJ_STARTING);
  if (!checked(j, m, start)) return 0;
  farptr buf = objdata(m), mp = obj[m].p;
  objid mid = objidof(m);
  uint16_t konst = pc_konst(buf);
  uint16_t sym = obj[j].symidx;
  if (start) {
    undo u;
    uint16_t usage = obj[m].usage;
    if (!startmod(j, m, u)) {
      if (!u.head.empty()) {
        msg1("LOAD", TAGINIT, name);
        unstart(objheld(jid, jp), objheld(mid, mp), usage, u);
      }
      return 0;
    }
    // the statics may have sorted the table or released the entry's data
    j = objheld(jid, jp);
    m = objheld(mid, mp);
    if (j < 0 || m < 0) {
      msg1("LOAD", TAGINIT, name);
      unstart(j, m, usage, u);
      return 0;
    }
  } else {
    dos::wr32(dos::fpadd(buf, PCH_KONST), dos::mkfp(dos::fpseg(buf), konst));
  }
  if (sym) fillhead(obj[j].p, buf, pc_segrecord(buf, sym));
  return 1;
}

}  // namespace krel
