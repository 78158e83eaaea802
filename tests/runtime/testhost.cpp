#include "runtime/testhost.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "libfixture.h"
#include "pcbuf.h"
#include "runtime/hooks.h"
#include "runtime/interp.h"
#include "runtime/track.h"

namespace krtest::th {

namespace dos = krel::dos;
namespace host = krel::host;
using host::reg;

state h;

namespace {

constexpr uint8_t OP_DO = 0x21;
constexpr uint8_t OP_FUNC = 0x22;
constexpr uint8_t OP_END = 0x00;
constexpr int RUNAWAY = 8;  // more runs of one instruction than a link needs

std::map<uint16_t, host::nearfn> code;  // the code segment by offset

struct pushed {
  farptr callee;
  std::vector<std::string> strs;
} pend;

std::string lowered(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

uint16_t seg(uint16_t paras) {
  uint16_t s = dos::dosalloc(paras, nullptr);
  if (!s) std::abort();
  return s;
}

std::string nameof(farptr vc) {
  if (!vc) return "";
  farptr vn = dos::rd32(dos::fpadd(vc, host::VC_VNAME));
  if (!vn) return "";
  char nm[PCNAME + 1] = {};
  dos::get(nm, vn, PCNAME);
  return lowered(nm);
}

// the behaviour key of a callee: statics are told apart by their module,
// the one whose buffer holds the callee's symbol record
std::string keyof(farptr vc) {
  std::string n = nameof(vc);
  if (n != "statics$") return n;
  farptr vn = dos::rd32(dos::fpadd(vc, host::VC_VNAME));
  for (int k = 0; k < krel::objl; k++)
    if (krel::istype(k, "obj") && krel::obj[k].p && dos::fpcmp(vn, krel::objdata(k)) >= 0 &&
        dos::fpcmp(vn, dos::fpadd(krel::objdata(k), krel::obj[k].len)) < 0)
      return n + "@" + krel::obj[k].name;
  return n + "@?";
}

void run(farptr vc, const args& a) {
  auto it = h.acts.find(keyof(vc));
  if (it != h.acts.end()) it->second(a);
}

// the link procedure: load the entry, start it, mark it linked, and give
// the host's control record of that name the code
void link(const std::string& name) {
  std::string n = lowered(name);
  h.log.push_back("link:" + n);
  char type[krel::OBJTYPESIZE] = "cod";
  char nm[krel::OBJNAMESIZE] = {};
  std::strncpy(nm, n.c_str(), sizeof nm - 1);
  int i;
  if (!krel::getobj(type, nm, &i)) return;
  // the entries are held by their data blocks: the start may sort the table
  // and bring in same-named entries of other libraries
  int m = krel::moduleof(i);
  farptr ip = krel::obj[i].p, mp = m >= 0 ? krel::obj[m].p : 0;
  uint16_t before = m >= 0 ? krel::obj[m].usage : 0;
  if (!krel::p_init(i)) return;
  i = krel::objat("cod", ip);
  m = mp ? krel::objat("obj", mp) : i >= 0 ? krel::moduleof(i) : -1;
  if (i < 0 || m < 0) return;
  if (!krel::obj[i].usage) krel::obj[i].usage = 1;
  // a module counts one use per linked procedure; the start's count
  // stands for the procedure that started it
  if (krel::obj[m].usage == before) krel::obj[m].usage++;
  auto s = h.syms.find(n);
  if (s == h.syms.end()) return;
  farptr buf = krel::objdata(m);
  uint16_t konst = dos::rd16(buf);
  for (uint16_t off = 32; off < konst; off += PCREC) {
    farptr rec = dos::fpadd(buf, off);
    char rn[PCNAME + 1] = {};
    dos::get(rn, rec, PCNAME);
    if (lowered(rn) != n) continue;
    farptr vc = dos::rd32(dos::fpadd(rec, PCVCB));
    dos::wr32(dos::fpadd(s->second, host::VC_CODE), codeof(vc));
  }
}

// ---- the host routines ----

farptr getsym(const char* name) { return sym(name); }
void putsym(farptr vc) { pend = {vc, {}}; }
void putq(uint16_t) {}
void putstr(const char* s) { pend.strs.push_back(s); }
void xdo(int16_t) {
  pushed p = pend;
  pend = {};
  if (nameof(p.callee) == "_d_c_undef") {
    link(p.strs.empty() ? "" : p.strs[0]);
    return;
  }
  h.log.push_back("xdo:" + keyof(p.callee));
  run(p.callee, {});
}
void bset(farptr p, uint8_t v, uint16_t n) { dos::fill(p, v, n); }
farptr xalloc(uint16_t size) {
  if (++h.allocs == h.failat) {
    h.allocs--;
    return 0;
  }
  uint16_t s = dos::dosalloc(uint16_t((size + 15) / 16), nullptr);
  if (!s) {
    h.allocs--;
    return 0;
  }
  return dos::mkfp(s, 0);
}
void xfree(farptr p) {
  if (!p) return;
  h.frees++;
  dos::dosfree(dos::fpseg(p));
}

// the host's own call handler: perform the call, consume callee and arguments
void handler(uint16_t result) {
  int n = int16_t(dos::rd16(dos::mkfp(reg.es, reg.si)));
  uint16_t ent = uint16_t(reg.di - host::SE_SIZE * (n + 1));
  farptr vc = dos::rd32(dos::mkfp(reg.ds, uint16_t(ent + host::SE_DATA)));
  args a;
  for (int k = 1; k <= n; k++)
    a.push_back(dos::rd16(dos::mkfp(reg.ds, uint16_t(ent + host::SE_SIZE * k + host::SE_DATA))));
  if (!vc || !codeof(vc)) {
    h.log.push_back("undefined:" + nameof(vc));
    reg.ax = AX_UNDEF;
  } else {
    h.log.push_back("call:" + keyof(vc));
    run(vc, a);
    reg.ax = result;
  }
  h.curtop = ent;
  reg.si = uint16_t(reg.si + 2);
}
void hostdo() { handler(AX_DO); }
void hostfunc() { handler(AX_FUNC); }

uint16_t codeoff(host::nearfn f) {
  for (auto& [off, fn] : code)
    if (fn == f) return off;
  return 0;
}

void pushent(uint16_t type, uint32_t data) {
  farptr e = dos::mkfp(h.ds, h.curtop);
  dos::fill(e, 0, host::SE_SIZE);
  dos::wr16(dos::fpadd(e, host::SE_TYPE), type);
  dos::wr32(dos::fpadd(e, host::SE_DATA), data);
  h.curtop = uint16_t(h.curtop + host::SE_SIZE);
}

}  // namespace

void attach() {
  h = state{};
  pend = {};
  h.ds = seg(0x1000);
  h.pcseg = seg(0x10);
  h.hostcode = seg(0x10);
  uint16_t pl = seg(8);
  h.plankton = dos::mkfp(pl, 0);
  dos::fill(h.plankton, 0x90, 0x80);
  dos::wr16(dos::fpadd(h.plankton, host::PLANKTON_HT), TABLE);
  h.curtop = STACKBASE;
  code = {{OFF_DO, hostdo}, {OFF_FUNC, hostfunc}, {OFF_DO0, krel::_DO0}, {OFF_FUNC0, krel::_FUNC0}};
  farptr table = dos::mkfp(h.ds, TABLE);
  dos::fill(table, 0xA5, TABLESIZE);
  dos::wr16(dos::fpadd(table, host::HT_DO), OFF_DO);
  dos::wr16(dos::fpadd(table, host::HT_FUNC), OFF_FUNC);
  host::hostops ops{};
  ops.getsym = getsym;
  ops.putsym = putsym;
  ops.putq = putq;
  ops.putstr = putstr;
  ops.xdo = xdo;
  ops.bset = bset;
  ops.xalloc = xalloc;
  ops.xfree = xfree;
  ops.do0 = hostdo;
  ops.func0 = hostfunc;
  ops.plankton = h.plankton;
  ops.dseg = h.ds;
  ops.codeoff = codeoff;
  host::attach(ops);
  hostproc("_D_C_UNDEF", nullptr);
}

farptr sym(const std::string& name) {
  std::string n = lowered(name);
  auto it = h.syms.find(n);
  if (it != h.syms.end()) return it->second;
  farptr vn = dos::mkfp(seg(1), 0);
  farptr vc = dos::mkfp(seg(1), 0);
  std::string stored = n.substr(0, PCNAME - 1);
  dos::put(vn, stored.c_str(), stored.size() + 1);
  dos::wr8(dos::fpadd(vn, PCSYMTYPE), 1);
  dos::wr32(dos::fpadd(vn, PCVCB), vc);
  dos::wr32(dos::fpadd(vc, host::VC_VNAME), vn);
  h.syms[n] = vc;
  return vc;
}

void hostproc(const std::string& name, behaviour b) {
  farptr vc = sym(name);
  dos::wr32(dos::fpadd(vc, host::VC_CODE), dos::mkfp(h.hostcode, uint16_t(16 * ++h.hostprocs)));
  if (b) h.acts[lowered(name)] = std::move(b);
}

void on(const std::string& key, behaviour b) { h.acts[lowered(key)] = std::move(b); }

void pushv(farptr vc) { pushent(1, vc); }
void pushnum(uint16_t v) { pushent(2, v); }

uint16_t exec(int nargs, bool func) {
  host::regset saved = reg;
  farptr ins = dos::mkfp(h.pcseg, uint16_t(4 * h.depth++));
  dos::wr8(ins, func ? OP_FUNC : OP_DO);
  dos::wr16(dos::fpadd(ins, 1), uint16_t(nargs));
  dos::wr8(dos::fpadd(ins, 3), OP_END);
  reg.ds = h.ds;
  reg.es = h.pcseg;
  reg.si = dos::fpoff(ins);
  uint16_t ax = 0;
  for (int runs = 0;; runs++) {
    uint8_t op = dos::rd8(dos::mkfp(reg.es, reg.si));
    if (op == OP_END) break;
    if (runs == RUNAWAY) {
      h.log.push_back("runaway");
      break;
    }
    reg.si++;
    reg.di = h.curtop;
    uint16_t operand = reg.si;
    uint16_t slot = op == OP_FUNC ? host::HT_FUNC : host::HT_DO;
    auto fn = code.find(dos::rd16(dos::mkfp(h.ds, uint16_t(TABLE + slot))));
    if (fn == code.end()) {
      h.log.push_back("no handler");
      break;
    }
    fn->second();
    h.trace.push_back({operand, reg.si, reg.ax, reg.di, reg.ds, reg.es});
    ax = reg.ax;
  }
  h.depth--;
  reg = saved;
  return ax;
}

uint16_t call(const std::string& name, const args& a, bool func) {
  pushv(sym(name));
  for (uint16_t v : a) pushnum(v);
  return exec(int(a.size()), func);
}

krel::host::nearfn nearat(uint16_t off) {
  auto it = code.find(off);
  return it == code.end() ? nullptr : it->second;
}

farptr codeof(farptr vc) { return vc ? dos::rd32(dos::fpadd(vc, host::VC_CODE)) : 0; }

// ---- module buffers and library files ----

std::vector<uint8_t> buildbuf(const tmod& m, std::vector<uint16_t>* offs) {
  size_t nrec = m.syms.size() + 1;
  pcbuf d;
  d.syms.push_back({m.name.substr(0, 10), 0, 0});
  d.consts.assign(PCREC, 0x11);  // one constant
  if (offs) offs->assign(nrec, 0);
  // the code pieces follow the tables, each behind its 22-byte header
  size_t at = pckonst(nrec) + d.consts.size();
  for (size_t k = 1; k < nrec; k++) {
    const tsym& s = m.syms[k - 1];
    if (!s.codelen) {
      d.syms.push_back({s.name.substr(0, 10), s.symtype, s.symtype ? NOCODEVCB : 0});
      continue;
    }
    uint16_t off = uint16_t(at + d.code.size());
    d.syms.push_back({s.name.substr(0, 10), s.symtype, off});
    if (offs) (*offs)[k] = off;
    d.code.insert(d.code.end(), PCCODEHEAD, HEADFILL);
    for (uint16_t c = 0; c < s.codelen; c++) d.code.push_back(uint8_t(0x40 + k));
  }
  return build(d);
}

std::vector<tentry> entries(const tmod& m, bool withsta) {
  std::vector<uint16_t> offs;
  std::vector<uint8_t> b = buildbuf(m, &offs);
  uint16_t konst = le16(b, 0);
  std::string mn = lowered(m.name);
  std::vector<tentry> es;
  // as the librarian stores a module: header, symbols and constants in the
  // module's entry, the code pieces in its main code entry
  uint16_t code = uint16_t(konst + 16);
  es.push_back({"obj", mn, mn, 0, std::vector<uint8_t>(b.begin(), b.begin() + code)});
  es.push_back({"cod", mn, mn, 0, std::vector<uint8_t>(b.begin() + code, b.end())});
  for (size_t k = 1; k <= m.syms.size(); k++) {
    const tsym& s = m.syms[k - 1];
    if (!s.codelen || s.symtype == 0) continue;
    std::vector<uint8_t> piece(b.begin() + offs[k], b.begin() + offs[k] + 22 + s.codelen);
    if (s.symtype == 2) {
      if (withsta) es.push_back({"sta", mn, mn, uint16_t(k), piece});
    } else {
      es.push_back({"cod", lowered(s.name), mn, uint16_t(k), piece});
    }
  }
  return es;
}

void writelib(const std::string& path, const std::vector<tentry>& es) {
  std::vector<libentry> lib;
  for (const tentry& e : es) lib.push_back({e.type, e.name, e.objname, e.data, 0, e.symidx, "01/01/90", "00:00:00"});
  writefile(path + ".krl", buildlib(lib));
}

int find(const char* type, const std::string& name) { return krel::objindex(type, name.c_str()); }

}  // namespace krtest::th
