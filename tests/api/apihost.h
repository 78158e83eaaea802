// A host of the public library as an interpreter writer would make one,
// with its state in the session's ctx: control records made on first use,
// an evaluation stack and the handler table in its data segment, PLANKTON,
// the call instruction dispatched through the handler table, its own call
// handler, the link procedure "_D_C_UNDEF" (krel_link) and a log of what
// happened. Several live side by side, one per session.
#pragma once
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krel/runtime.h"

namespace krtest::api {

constexpr uint16_t TABLE = 0x100, STACK = 0x200;  // in the data segment
constexpr uint16_t OFF_DO = 0x40, OFF_FUNC = 0x50, OFF_DO0 = 0x200, OFF_FUNC0 = 0x210;
constexpr uint16_t AX_DO = 1, AX_UNDEF = 2;

struct host {
  krel_session* s = nullptr;
  uint16_t ds = 0, pcseg = 0, curtop = STACK;
  krel_far plankton = 0;
  std::map<std::string, krel_far> syms;  // lower-case name -> vcontrol
  krel_far pending = 0;                  // callee of the next xdo
  std::string arg;                       // its string argument
  std::vector<std::string> log;          // "call:add", "statics", "linked:add", "undefined:add"
  std::vector<std::string> said;         // the messages, as the callback got them
  // what a called procedure does besides being logged (by name), and what
  // get_sym does before it answers
  std::map<std::string, std::function<void(host&)>> acts;
  std::function<void(host&)> ongetsym;
  std::function<void(host&)> ondiag;
  bool stray = false;  // xalloc gives a block past the 1 MiB
  std::map<krel_far, uint16_t> given;  // the blocks xalloc gave and xfree has not had back
  krel_result linked = KREL_OK;  // what the link procedure's krel_link gave last

  static host& of(krel_session* s) { return *static_cast<host*>(krel_hostctx(s)); }
  static std::string lower(std::string t) {
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }
  // the bytes at p, or zeros of its own where the session refuses them, as
  // a host must take a refusal (a record the stack names may be anything)
  uint8_t* at(krel_far p, size_t n) {
    if (uint8_t* m = krel_mem(s, p, n)) return m;
    refused.assign(n + 1, 0);
    return refused.data();
  }
  std::vector<uint8_t> refused;
  void wr16(krel_far p, uint16_t v) { std::memcpy(at(p, 2), &v, 2); }
  void wr32(krel_far p, uint32_t v) { std::memcpy(at(p, 4), &v, 4); }
  uint16_t rd16(krel_far p) {
    uint16_t v;
    std::memcpy(&v, at(p, 2), 2);
    return v;
  }
  uint32_t rd32(krel_far p) {
    uint32_t v;
    std::memcpy(&v, at(p, 4), 4);
    return v;
  }

  // ---- the host's routines ----
  static krel_far get_sym(krel_session* s, const char* name) {
    host& h = of(s);
    if (h.ongetsym) h.ongetsym(h);
    std::string n = lower(name);
    if (auto it = h.syms.find(n); it != h.syms.end()) return it->second;
    krel_far vn = 0;
    if (krel_dosalloc(s, KREL_VN_SIZE + KREL_VC_SIZE, &vn) != KREL_OK) return 0;
    krel_far vc = vn + KREL_VN_SIZE;
    std::memset(h.at(vn, KREL_VN_SIZE + KREL_VC_SIZE), 0, KREL_VN_SIZE + KREL_VC_SIZE);
    std::strncpy(reinterpret_cast<char*>(h.at(vn, 11)), n.c_str(), 10);
    h.wr32(vc + KREL_VC_VNAME, vn);
    return h.syms[n] = vc;
  }
  static krel_far xalloc(krel_session* s, uint16_t n) {
    krel_far p = 0;
    if (of(s).stray) return KREL_FAR(0xFFFF, 0xFFF8);
    if (krel_dosalloc(s, n, &p) != KREL_OK) return 0;
    of(s).given[p] = n;
    return p;
  }
  static void xfree(krel_session* s, krel_far p) {
    of(s).given.erase(p);
    krel_dosfree(s, p);
  }
  long held() const {
    long n = 0;
    for (auto [p, size] : given) n += size;
    return n;
  }
  std::string nameof(krel_far vc) { return reinterpret_cast<char*>(at(rd32(vc + KREL_VC_VNAME), 1)); }
  static void putsym(krel_session* s, krel_far vc) {
    of(s).pending = vc;
    of(s).arg.clear();
  }
  static void putq(krel_session*, uint16_t) {}
  static void putc(krel_session* s, const char* str) { of(s).arg = str; }
  static void xdo(krel_session* s, int16_t) {
    host& h = of(s);
    std::string callee = h.nameof(h.pending);
    if (callee != "_d_c_undef") {
      h.log.push_back("statics");
      if (auto a = h.acts.find("statics"); a != h.acts.end()) a->second(h);
      return;
    }
    std::string name = h.arg;  // a start runs statics, which push again
    krel_far code = 0;
    h.linked = krel_link(s, name.c_str(), &code);
    if (h.linked != KREL_OK) return;
    h.wr32(get_sym(s, name.c_str()) + KREL_VC_CODE, code);
    h.log.push_back("linked:" + lower(name));
  }
  // the host's own call handler: the callee below its arguments, then pop
  static krel_result calldo(krel_session* s, krel_regs* r) {
    host& h = of(s);
    int n = h.rd16(KREL_FAR(r->es, r->si));
    uint16_t ent = uint16_t(r->di - KREL_SE_SIZE * (n + 1));
    krel_far vc = h.rd32(KREL_FAR(r->ds, ent + KREL_SE_DATA));
    std::string name = h.nameof(vc);
    bool has = h.rd32(vc + KREL_VC_CODE) != 0;
    h.log.push_back((has ? "call:" : "undefined:") + name);
    if (has)
      if (auto a = h.acts.find(name); a != h.acts.end()) a->second(h);
    r->ax = has ? AX_DO : AX_UNDEF;
    h.curtop = ent;
    r->si = uint16_t(r->si + 2);
    return KREL_OK;
  }
  static uint16_t codeoff(krel_session*, krel_near f) {
    if (f == calldo) return OFF_DO;
    if (f == krel_DO0) return OFF_DO0;
    if (f == krel_FUNC0) return OFF_FUNC0;
    return 0;
  }
  static void diag(void* ctx, const char*, const char*, const char*, const char* line) {
    host& h = *static_cast<host*>(ctx);
    h.said.push_back(line);
    if (h.ondiag) h.ondiag(h);
  }

  // opens its session with an object space of kb, makes its segments and
  // installs the hooks
  krel_result open(uint16_t kb) {
    krel_hostops ops{};
    ops.ctx = this;
    ops.get_sym = get_sym, ops.putsym = putsym, ops.putq = putq, ops.putc = putc, ops.xdo = xdo;
    ops.xalloc = xalloc, ops.xfree = xfree;
    ops.do0 = calldo, ops.func0 = calldo, ops.codeoff = codeoff;
    krel_result r = krel_open(KREL_VERSION_NUMBER, &ops, kb, &s);
    if (r != KREL_OK) return r;
    krel_ondiag(s, diag, this);
    krel_far d = 0, p = 0;
    if ((r = krel_dosalloc(s, 0x1000, &d)) != KREL_OK || (r = krel_dosalloc(s, 16, &p)) != KREL_OK ||
        (r = krel_dosalloc(s, 0x60, &plankton)) != KREL_OK)
      return r;
    ds = uint16_t(d >> 16), pcseg = uint16_t(p >> 16);
    wr16(plankton + KREL_PLANKTON_HT, TABLE);
    wr16(KREL_FAR(ds, TABLE + KREL_HT_DO), OFF_DO);
    wr16(KREL_FAR(ds, TABLE + KREL_HT_FUNC), OFF_FUNC);
    return krel_install(s, plankton, ds);
  }
  void close() {
    if (s) krel_close(&s);
  }
  ~host() { close(); }

  // one call instruction (opcode, no arguments) through the handler table;
  // run again while a hook sends SI back onto it
  void call(const std::string& name) {
    wr32(KREL_FAR(ds, curtop + KREL_SE_DATA), get_sym(s, name.c_str()));
    curtop = uint16_t(curtop + KREL_SE_SIZE);
    uint16_t ins = uint16_t(4 * depth++);
    at(KREL_FAR(pcseg, ins), 1)[0] = 0x21;
    wr16(KREL_FAR(pcseg, ins + 1), 0);
    krel_regs r{0, 0, 0, ds, pcseg};
    for (int runs = 0; runs < 4; runs++) {
      r.si = uint16_t(ins + 1);
      r.di = curtop;
      uint16_t off = rd16(KREL_FAR(ds, TABLE + KREL_HT_DO));
      if (off == OFF_DO)
        calldo(s, &r);
      else
        krel_DO0(s, &r);
      if (r.si != ins) break;  // not sent back onto the instruction
    }
    depth--;
  }
  int depth = 0;
  // the code a host's record of that name holds
  krel_far code(const std::string& name) { return rd32(get_sym(s, name.c_str()) + KREL_VC_CODE); }
  int count(const std::string& what) const {
    int n = 0;
    for (const std::string& l : log) n += l == what;
    return n;
  }
};

}  // namespace krtest::api
