/*
 * Emulates one call instruction of an interpreter host. call pushes the callee's control record
 * and the arguments, exec writes the instruction and looks its handler up through the table in the
 * data segment, and the host's own handler pops those entries and passes the callee to the extras.
 * A link request arrives as putsym, putstr and xdo, and a successful link stores a code address in
 * the control record, where the handler looks for it. attach has to run first, because it obtains
 * the segments and fills the table and routine map that calls depend on.
 */
#include "runtime/linkhost.h"

#include <cctype>
#include <cstring>

#include "pcode/pcode.h"
#include "entries/obj.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "runtime/hooks.h"
#include "runtime/interp.h"
#include "runtime/linkentry.h"
#include "host/track.h"

namespace krel::linkhost {

namespace {

constexpr uint8_t OP_DO = 0x21;
constexpr uint8_t OP_FUNC = 0x22;
constexpr uint8_t OP_END = 0x00;
// Lower case, because xdo compares it with nameof's result, which is lowered.
constexpr char LINKPROC[] = "_d_c_undef";
constexpr uint16_t PLANKTONSIZE = 0x80;
constexpr uint8_t PLANKTONFILL = 0x90;
constexpr uint8_t TABLEFILL = 0xA5;  // the words of the table no one sets
constexpr uint16_t PROCSTEP = 16;    // host procedures' code offsets apart

builtin& here() { return *bound().builtin; }
hoststate& hs() { return *here().hs; }

void note(const std::string& e) {
  if (here().ex.note) here().ex.note(e);
}

uint16_t seg(uint16_t paras) { return dos::dosalloc(paras, nullptr); }

std::string nameof(farptr vc) {
  if (!vc) return "";
  farptr vn = dos::rd32(dos::fpadd(vc, host::VC_VNAME));
  if (!vn) return "";
  // One byte longer than the field and zeroed, so a name that fills the field still ends in a
  // null.
  char nm[host::VN_NAMESIZE + 1] = {};
  dos::get(nm, vn, host::VN_NAMESIZE);
  return lowered(nm);
}

void run(farptr vc, const args& a) {
  if (here().ex.run) here().ex.run(keyof(vc), a);
}

// The link procedure: load the entry, start it, mark it linked, and give
// the host's control record of that name the code.
void link(const std::string& name) {
  std::string n = lowered(name);
  note("link:" + n);
  int m;
  linkfail& last = here().last;
  int i = linkentry(n.c_str(), &m, &last);
  if (i < 0) return;
  farptr c = modcode(m, n.c_str());
  if (!c) {
    // linked under a name its module has no code for: the call would come
    // back here for ever, so the entry goes again and the call meets no code
    last = linkfail::nocode;
    note("nocode:" + n);
    release(i);
    return;
  }
  // Only a record that sym has already made is updated; a name linked without one gets none here.
  if (auto s = hs().syms.find(n); s != hs().syms.end()) dos::wr32(dos::fpadd(s->second, host::VC_CODE), c);
  last = linkfail::none;  // whatever links the start made meanwhile
}

// ---- the host routines ----

farptr getsym(const char* name) { return sym(name); }
void putsym(farptr vc) {
  here().callee = vc;
  here().strs.clear();
}
void putq(uint16_t) {}
void putstr(const char* s) { here().strs.push_back(s); }
void xdo(int16_t) {
  // The callee and strings are taken out and cleared before anything runs, since the start of a
  // linked procedure may link others and come through here again.
  farptr callee = here().callee;
  std::vector<std::string> strs = std::move(here().strs);
  here().callee = 0;
  here().strs.clear();
  if (nameof(callee) == LINKPROC) {
    here().last = linkfail::none;
    link(strs.empty() ? "" : strs[0]);
    return;
  }
  // The test spares building the key when nobody listens, as keyof may have to search the entry
  // table.
  if (here().ex.note) note("xdo:" + keyof(callee));
  run(callee, {});
}
void bset(farptr p, uint8_t v, uint16_t n) { dos::fill(p, v, n); }

// the host's own call handler: perform the call, consume callee and arguments
void handler(uint16_t result) {
  host::regset& reg = host::reg();
  // exec has moved SI past the opcode, so it addresses the 16-bit argument count.
  int n = int16_t(dos::rd16(dos::mkfp(reg.es, reg.si)));
  // DI is just past the last argument, and the callee lies below the arguments. With 14-byte
  // entries, two arguments and DI at 0x102A, the callee is at 0x102A - 42 = 0x1000.
  uint16_t ent = uint16_t(reg.di - host::SE_SIZE * (n + 1));
  farptr vc = dos::rd32(dos::mkfp(reg.ds, uint16_t(ent + host::SE_DATA)));
  args a;
  for (int k = 1; k <= n; k++)
    a.push_back(dos::rd16(dos::mkfp(reg.ds, uint16_t(ent + host::SE_SIZE * k + host::SE_DATA))));
  if (!vc || !codeof(vc)) {
    note("undefined:" + nameof(vc));
    reg.ax = AX_UNDEF;
  } else {
    if (here().ex.note) note("call:" + keyof(vc));
    run(vc, a);
    reg.ax = result;
  }
  // Callee and arguments leave the stack even when the callee had no code.
  hs().curtop = ent;
  // Steps over the two-byte count to the next opcode, so exec does not run the instruction again.
  reg.si = uint16_t(reg.si + 2);
}
void hostdo() { handler(AX_DO); }
void hostfunc() { handler(AX_FUNC); }

uint16_t codeoff(host::nearfn f) {
  for (auto& [off, fn] : here().code)
    if (fn == f) return off;
  return 0;
}

void pushent(uint16_t type, uint32_t data) {
  hoststate& h = hs();
  farptr e = dos::mkfp(h.ds, h.curtop);
  dos::fill(e, 0, host::SE_SIZE);
  dos::wr16(dos::fpadd(e, host::SE_TYPE), type);
  dos::wr32(dos::fpadd(e, host::SE_DATA), data);
  h.curtop = uint16_t(h.curtop + host::SE_SIZE);
}

}  // namespace

bool attach(hoststate& s, extras x) {
  builtin& b = here();
  // Only the address of s is kept, so s must outlive the host's use. It is set before hostproc
  // below, which reaches the state through hs().
  b.hs = &s;
  s = hoststate{};
  b.ex = std::move(x);
  b.callee = 0;
  b.strs.clear();
  b.last = linkfail::none;
  s.ds = seg(0x1000);
  s.pcseg = seg(0x10);
  s.hostcode = seg(0x10);
  uint16_t pl = seg(PLANKTONSIZE / 16);
  if (!s.ds || !s.pcseg || !s.hostcode || !pl) return false;
  s.plankton = dos::mkfp(pl, 0);
  dos::fill(s.plankton, PLANKTONFILL, PLANKTONSIZE);
  dos::wr16(dos::fpadd(s.plankton, host::PLANKTON_HT), TABLE);
  s.curtop = STACKBASE;
  // The hook entries get offsets here but no place in the table, which starts with the host's own
  // handlers.
  b.code = {{OFF_DO, hostdo}, {OFF_FUNC, hostfunc}, {OFF_DO0, hk_do0}, {OFF_FUNC0, hk_func0}};
  farptr table = dos::mkfp(s.ds, TABLE);
  dos::fill(table, TABLEFILL, TABLESIZE);
  dos::wr16(dos::fpadd(table, host::HT_DO), OFF_DO);
  dos::wr16(dos::fpadd(table, host::HT_FUNC), OFF_FUNC);
  host::hostops ops{};
  ops.getsym = getsym;
  ops.putsym = putsym;
  ops.putq = putq;
  ops.putstr = putstr;
  ops.xdo = xdo;
  ops.bset = bset;
  ops.xalloc = b.ex.xalloc ? b.ex.xalloc : dosblock;
  ops.xfree = b.ex.xfree ? b.ex.xfree : dosrelease;
  ops.do0 = hostdo;
  ops.func0 = hostfunc;
  ops.plankton = s.plankton;
  ops.dseg = s.ds;
  ops.codeoff = codeoff;
  host::attach(ops);
  hostproc(host::LINKPROC);
  return true;
}

bool attach(extras x) { return attach(here().own, std::move(x)); }

hoststate& state() { return hs(); }

farptr sym(const std::string& name) {
  std::string n = lowered(name);
  auto it = hs().syms.find(n);
  if (it != hs().syms.end()) return it->second;
  // The name block and the control record point at each other, so either leads to the other. If a
  // segment cannot be had, the name is not entered in the map and a later call tries again.
  farptr vn = dos::mkfp(seg(1), 0);
  farptr vc = dos::mkfp(seg(1), 0);
  if (!dos::fpseg(vn) || !dos::fpseg(vc)) return 0;
  std::string stored = n.substr(0, host::VN_NAMESIZE - 1);
  dos::put(vn, stored.c_str(), stored.size() + 1);
  dos::wr8(dos::fpadd(vn, host::VN_SYMTYPE), 1);
  dos::wr32(dos::fpadd(vn, host::VN_VCB), vc);
  dos::wr32(dos::fpadd(vc, host::VC_VNAME), vn);
  hs().syms[n] = vc;
  return vc;
}

void hostproc(const std::string& name) {
  farptr vc = sym(name);
  if (!vc) return;
  // Counting before multiplying puts the first procedure at offset 16 and the second at 32.
  dos::wr32(dos::fpadd(vc, host::VC_CODE), dos::mkfp(hs().hostcode, uint16_t(PROCSTEP * ++hs().hostprocs)));
}

void pushv(farptr vc) { pushent(1, vc); }
void pushnum(uint16_t v) { pushent(2, v); }

uint16_t exec(int nargs, bool func) {
  host::regset& reg = host::reg();
  hoststate& h = hs();
  // A callee may make calls of its own, so the registers are put back for the handler that is
  // still running outside.
  host::regset saved = reg;
  // Each nesting depth has its own four bytes, offset 0 for the outermost call and 4 for one made
  // inside it, so an inner call does not overwrite an instruction still in use.
  farptr ins = dos::mkfp(h.pcseg, uint16_t(4 * h.depth++));
  dos::wr8(ins, func ? OP_FUNC : OP_DO);
  dos::wr16(dos::fpadd(ins, 1), uint16_t(nargs));
  dos::wr8(dos::fpadd(ins, 3), OP_END);
  reg.ds = h.ds;
  reg.es = h.pcseg;
  reg.si = dos::fpoff(ins);
  uint16_t ax = 0;
  // A handler that leaves SI back on the opcode gets the instruction run again; one that moves
  // past the count reaches OP_END and ends the loop. After eight runs without reaching it, the
  // loop gives up.
  for (int runs = 0;; runs++) {
    uint8_t op = dos::rd8(dos::mkfp(reg.es, reg.si));
    if (op == OP_END) break;
    if (runs == RUNAWAY) {
      note("runaway");
      break;
    }
    reg.si++;
    reg.di = h.curtop;
    uint16_t operand = reg.si;
    uint16_t slot = op == OP_FUNC ? host::HT_FUNC : host::HT_DO;
    const std::map<uint16_t, host::nearfn>& code = here().code;
    // Looked up afresh on every round, so a handler word changed in the table takes effect at the
    // next run.
    auto fn = code.find(dos::rd16(dos::mkfp(h.ds, uint16_t(TABLE + slot))));
    if (fn == code.end()) {
      note("no handler");
      break;
    }
    fn->second();
    if (here().ex.stepped) here().ex.stepped({operand, reg.si, reg.ax, reg.di, reg.ds, reg.es});
    ax = reg.ax;
  }
  h.depth--;
  reg = saved;
  return ax;
}

uint16_t call(const std::string& name, const args& a, bool func) {
  here().last = linkfail::none;
  // The callee goes first and the arguments follow in order, the layout the handler counts back
  // through. A null record from sym is pushed too and ends as an undefined call.
  pushv(sym(name));
  for (uint16_t v : a) pushnum(v);
  return exec(int(a.size()), func);
}

host::nearfn nearat(uint16_t off) {
  const std::map<uint16_t, host::nearfn>& code = here().code;
  auto it = code.find(off);
  return it == code.end() ? nullptr : it->second;
}

farptr codeof(farptr vc) { return vc ? dos::rd32(dos::fpadd(vc, host::VC_CODE)) : 0; }

std::string keyof(farptr vc) {
  std::string n = nameof(vc);
  if (n != "statics$") return n;
  farptr vn = dos::rd32(dos::fpadd(vc, host::VC_VNAME));
  // The owner is the loaded module whose data holds the name block, from its first byte up to but
  // not including its length. The test of p comes before objdata, so entries not loaded are passed
  // over.
  for (int k = 0; k < objl; k++)
    if (istype(k, "obj") && obj[k].p && dos::fpcmp(vn, objdata(k)) >= 0 &&
        dos::fpcmp(vn, dos::fpadd(objdata(k), obj[k].len)) < 0)
      return n + "@" + obj[k].name;
  return n + "@?";
}

std::string lowered(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // signed char can give.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

linkfail lastlink() { return here().last; }

}  // namespace krel::linkhost
