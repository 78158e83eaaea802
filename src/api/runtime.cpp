// The public face of the run-time side (include/krel/runtime.h): the host's
// operations come in through plain C callbacks and are adapted here to the
// boundary the run-time side calls (host/host.h); the rest are the run-time
// operations under their own names, on the one state of the library.
#include "krel/runtime.h"

#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "host/host.h"
#include "host/shutdown.h"
#include "host/track.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "library/unload.h"
#include "pcode/pcode.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/mem.h"
#include "runtime/hooks.h"
#include "runtime/interp.h"
#include "runtime/linkentry.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"
#include "session/session.h"
#include <memory>

using namespace krel;
using dos::farptr;

namespace {

constexpr char TAG[] = "[runtime]";
constexpr uint16_t MAXKB = 640;  // the conventional memory below 0xA000

krel_hostops pub;  // what the host gave, kept for the adapters
bool started;
krel_diag diagf;
void* diagctx;

// ---- messages ----

void todiag(const message& m, void*) {
  char line[TOKENSIZE + 64];
  std::snprintf(line, sizeof line, "\n%s %s:  %s", m.code, m.tag, m.detail);
  diagf(diagctx, m.code, m.tag, m.detail, line);
}

void routemessages() { setmsgsink(diagf ? todiag : nullptr, nullptr); }

// ---- the host's operations behind the boundary's ----

krel_regs topub(const host::regset& r) { return {r.ax, r.si, r.di, r.ds, r.es}; }
host::regset frompub(const krel_regs& r) { return {r.ax, r.si, r.di, r.ds, r.es}; }

farptr a_getsym(const char* n) { return pub.get_sym(n); }
void a_putsym(farptr vc) { pub.putsym(vc); }
void a_putq(uint16_t v) { pub.putq(v); }
void a_putstr(const char* s) { pub.putc(s); }
void a_xdo(int16_t n) { pub.xdo(n); }
void a_bset(farptr p, uint8_t v, uint16_t n) { pub.bset(p, v, n); }
farptr a_xalloc(uint16_t n) { return pub.xalloc(n); }
void a_xfree(farptr p) { pub.xfree(p); }

// a near routine of the host run with the registers of the boundary
void nearcall(krel_near f) {
  krel_regs r = topub(host::reg());
  f(&r);
  host::reg() = frompub(r);
}
void a_do0() { nearcall(pub.do0); }
void a_func0() { nearcall(pub.func0); }

uint16_t a_codeoff(host::nearfn f) {
  if (!pub.codeoff) return 0;
  if (f == krel::hk_do0) return pub.codeoff(krel_DO0);
  if (f == krel::hk_func0) return pub.codeoff(krel_FUNC0);
  if (f == a_do0) return pub.codeoff(pub.do0);
  if (f == a_func0) return pub.codeoff(pub.func0);
  return 0;
}

// the library's one session until a handle stands for it
std::unique_ptr<session> one;
const parts& here() {
  if (!one) one = std::make_unique<session>();
  return one->states();
}

// every subsystem this library holds back to a freshly loaded program
void resetall() {
  library_reset();
  dos::files_reset();
  pub = {};
  started = false;
  one.reset();
}

// One call of the host's: a memory access refused inside it is recorded, not
// said on stderr (nor the end of a test build), and the call says it as
// MEMFAULT through the messages and gives its failure result; the memory
// makes accesses again for the next call.
template <class R, class F>
R guarded(const char* op, R failed, F&& f) {
  R r;
  {
    dos::faultguard g;
    r = f();
  }
  return sayfault(TAG, op) ? failed : r;
}
template <class F>
void guarded(const char* op, F&& f) {
  guarded(op, 0, [&] {
    f();
    return 0;
  });
}

farptr nolink(const char* name, const char* why) {
  msg2("NOLINK", TAG, name, why);
  return 0;
}

}  // namespace

extern "C" {

void krel_ondiag(krel_diag f, void* ctx) {
  binding b(here());
  diagf = f;
  diagctx = ctx;
  routemessages();
}

int krel_c_main(const krel_hostops* ops, uint16_t kilobytes) {
  binding b(here());
  if (started) {
    msg1("STARTED", TAG, "krel_shutdown first");
    return 0;
  }
  if (kilobytes == 0 || kilobytes > MAXKB) {
    char kb[16];
    std::snprintf(kb, sizeof kb, "%u", unsigned(kilobytes));
    msg2("OSPACE", TAG, kb, "the object space takes 1 to 640 kilobytes");
    return 0;
  }
  if (ops) {
    pub = *ops;
    host::hostops h{};
    if (pub.get_sym) h.getsym = a_getsym;
    if (pub.putsym) h.putsym = a_putsym;
    if (pub.putq) h.putq = a_putq;
    if (pub.putc) h.putstr = a_putstr;
    if (pub.xdo) h.xdo = a_xdo;
    if (pub.bset) h.bset = a_bset;
    if (pub.xalloc) h.xalloc = a_xalloc;
    if (pub.xfree) h.xfree = a_xfree;
    if (pub.do0) h.do0 = a_do0;
    if (pub.func0) h.func0 = a_func0;
    h.plankton = pub.plankton;
    h.dseg = pub.dseg;
    h.codeoff = a_codeoff;
    host::attach(h);
  }
  if (!c_main(kilobytes, TAG)) return 0;
  started = true;
  return 1;
}

int krel_shutdown(void) {
  {
    binding b(here());
    for (int l = objfl; l >= 1; l--)
      if (!guarded("unloadlib", 0, [&] { return unloadlib(l); })) return 0;
    resetall();
  }
  binding b(here());
  routemessages();
  return 1;
}

void krel_DO0(krel_regs* r) {
  binding b(here());
  host::reg() = frompub(*r);
  guarded("DO0", [] { krel::hk_do0(); });
  *r = topub(host::reg());
}

void krel_FUNC0(krel_regs* r) {
  binding b(here());
  host::reg() = frompub(*r);
  guarded("FUNC0", [] { krel::hk_func0(); });
  *r = topub(host::reg());
}

int krel_loadnam(const char* filename) {
  binding b(here());
  return guarded("loadnam", 0, [&] { return loadnam(filename) ? int(objfl) : 0; });
}

int krel_unloadlib(int l) {
  binding b(here());
  if (l < 1 || l > objfl) {
    char n[16];
    std::snprintf(n, sizeof n, "%d", l);
    msg2("UNLOAD", TAG, n, "no such library");
    return 0;
  }
  return guarded("unloadlib", 0, [&] { return unloadlib(l); });
}

int krel_findobj(const char* type, const char* name) {
  binding b(here());
  return objindex(type, name);
}

int krel_getobj(const char* type, const char* name) {
  binding b(here());
  char t[OBJTYPESIZE] = {}, n[OBJNAMESIZE] = {};
  std::strncpy(t, type, sizeof t - 1);
  std::strncpy(n, name, sizeof n - 1);
  int i;
  return guarded("getobj", -1, [&] { return getobj(t, n, &i) ? i : -1; });
}

int krel_p_init(int j) {
  binding b(here());
  return j >= 0 && j < objl ? guarded("p_init", 0, [&] { return p_init(j); }) : 0;
}
int krel_p_term(int j) {
  binding b(here());
  return j >= 0 && j < objl ? guarded("p_term", 0, [&] { return p_term(j); }) : 0;
}

namespace {
farptr linkcod(const char* name) {
  char n[VN_NAMESIZE + 1] = {};
  std::strncpy(n, name, sizeof n - 1);  // the start may run host code that reuses name
  int m;
  linkfail why;
  int i = linkentry(n, &m, &why);
  if (i < 0) return nolink(n, linkreason(why));
  farptr c = modcode(m, n);
  if (!c) {
    // a call would come back for ever: the entry goes again
    release(i);
    return nolink(n, linkreason(linkfail::nocode));
  }
  return c;
}
}  // namespace

krel_far krel_link(const char* name) {
  binding b(here());
  return guarded("link", farptr(0), [&] { return linkcod(name); });
}

int krel_release(int i) {
  binding b(here());
  return i >= 0 && i < objl ? guarded("release", 0, [&] { return release(i); }) : 0;
}

// rmalloc's policy on the object space, where a release gives the memory
// back: the general heap of this port is the process's, which releases
// never replenish
namespace {
farptr spacecalloc(uint16_t t1, uint16_t t2) {
  uint32_t t = uint32_t(t1) * t2;
  if (om().ospace && t > 0 && t <= OMAXBLOCK)
    for (int x = 0;; x++) {
      if (farptr b = omalloc(uint16_t(t))) return b;
      if (x >= objl) break;
      release(x);
    }
  char n[16];
  std::snprintf(n, sizeof n, "%lu", static_cast<unsigned long>(t));
  msg2("MALLOC", TAG, "rcalloc", n);
  return 0;
}
}  // namespace

krel_far krel_rcalloc(uint16_t t1, uint16_t t2) {
  binding b(here());
  return guarded("rcalloc", farptr(0), [&] { return spacecalloc(t1, t2); });
}

krel_far krel_omalloc(uint16_t size) {
  binding b(here());
  return om().ospace ? guarded("omalloc", farptr(0), [&] { return omalloc(size); }) : 0;
}

void krel_ofree(krel_far p) {
  binding b(here());
  if (om().ospace && p) guarded("ofree", [&] { ofree(p); });
}

int32_t krel_ototal(void) {
  binding b(here());
  return om().ospace ? ototal() : 0;
}
int32_t krel_osize(void) {
  binding b(here());
  return om().ospace ? om().osize : 0;
}

int krel_objl(void) {
  binding b(here());
  return objl;
}

int krel_objinfo(int i, krel_entry* e) {
  binding b(here());
  if (i < 0 || i >= objl || !e) return 0;
  *e = {};
  std::memcpy(e->type, obj[i].type, sizeof e->type);
  std::memcpy(e->name, obj[i].name, sizeof e->name);
  std::memcpy(e->objname, obj[i].objname, sizeof e->objname);
  e->len = obj[i].len;
  e->usage = obj[i].usage;
  e->symidx = obj[i].symidx;
  e->file = obj[i].file;
  e->p = obj[i].p;
  return 1;
}

void krel_locateobj(const char* name, char* objn) {
  binding b(here());
  char n[TOKENSIZE];
  std::snprintf(n, sizeof n, "%s", name);
  guarded("locateobj", [&] { locateobj(n, objn); });
}

uint8_t* krel_mem(krel_far p, size_t n) {
  binding b(here());
  if (dos::lin(p) + n > 0x100000) return nullptr;
  return dos::at(p, n);
}

krel_far krel_dosalloc(uint32_t bytes) {
  binding b(here());
  uint32_t paras = (bytes + 15) / 16;
  if (!paras || paras > 0xFFFF) return 0;
  uint16_t s = dos::dosalloc(uint16_t(paras), nullptr);
  return s ? dos::mkfp(s, 0) : 0;
}

void krel_dosfree(krel_far p) {
  binding b(here());
  if (p) dos::dosfree(dos::fpseg(p));
}

}  // extern "C"
