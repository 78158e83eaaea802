// The public face of the run-time side (include/krel/runtime.h). A handle
// is a session of the library with what the boundary adds: the host's
// operations as it gave them, the messages of the last call, and what is
// allowed at the moment. Every entry point checks its arguments, binds the
// session for the call, runs the operation under a fault guard and turns
// what happened into one result and one message.
#include "krel/runtime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "entries/obj.h"
#include "host/host.h"
#include "host/shutdown.h"
#include "host/track.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "library/token.h"
#include "library/unload.h"
#include "pcode/pcode.h"
#include "platform/files.h"
#include "platform/mem.h"
#include "runtime/hooks.h"
#include "runtime/interp.h"
#include "runtime/linkentry.h"
#include "session/session.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

using namespace krel;
using dos::farptr;

namespace {

constexpr char TAG[] = "[runtime]";
constexpr uint16_t MAXKB = 640;  // the conventional memory below 0xA000
constexpr int MAJOR = KREL_VERSION_NUMBER / 1000000;

// What may be called at the moment: changes only where the host's own code
// runs (at the top, inside xdo and the host's call handlers), an end only
// at the top.
enum class kind { reads, changes, ends };

}  // namespace

struct krel_session {
  // none once the handle is closed: the handle itself stays (see shells)
  std::optional<krel::session> s;
  bool open = false;
  krel_hostops pub{};  // the host's operations as it gave them
  bool hosted = false, installed = false;
  host::hostops ops{};  // those behind the boundary the run-time side calls
  krel_diag diag = nullptr;
  void* diagctx = nullptr;
  uint32_t tag = 0;   // the session's part of its ids
  int depth = 0;      // calls in progress
  int fenced = 0;     // inside a callback where nothing may change
  bool indiag = false;  // inside the message callback, which is not called again
  // the call's messages: the line said last and its code; the last
  // failure's, kept for krel_errmsg
  std::string said, saidcode, last;
};

namespace {

krel_session* self() { return static_cast<krel_session*>(host::ctx()); }

// ---- messages ----

void todiag(const message& m, void* ctx) {
  auto* k = static_cast<krel_session*>(ctx);
  char line[TOKENSIZE + 64];
  std::snprintf(line, sizeof line, "\n%s %s:  %s", m.code, m.tag, m.detail);
  k->said = line + 1;
  k->saidcode = m.code;
  // a message said by a call the callback makes stays the call's own
  if (!k->diag || k->indiag) return;
  k->fenced++;
  k->indiag = true;
  k->diag(k->diagctx, m.code, m.tag, m.detail, line);
  k->indiag = false;
  k->fenced--;
}

// the result of a failure said with this code, when the operation does not
// know a more exact one
krel_result codeof(const std::string& c) {
  struct row {
    const char* code;
    krel_result r;
  };
  static constexpr row rows[] = {
      {"FREOPEN", KREL_NOTFOUND},  {"NOOBJ", KREL_BADLIB},     {"FILO", KREL_BADLIB},
      {"BADLIB", KREL_BADLIB},     {"BADHEAD", KREL_BADLIB},   {"BADDIR", KREL_BADLIB},
      {"SHORTLIB", KREL_BADLIB},   {"PEND", KREL_BADLIB},      {"REALLOC", KREL_NOMEM},
      {"MALLOC", KREL_NOMEM},      {"CALLOC", KREL_NOMEM},     {"FULL", KREL_NOMEM},
      {"UNLOAD", KREL_INUSE},      {"PTERM", KREL_INUSE},      {"USAGE", KREL_INUSE},
      {"MEMFAULT", KREL_MEMFAULT},
  };
  for (const row& r : rows)
    if (c == r.code) return r.r;
  return KREL_REFUSED;
}

// a failure of the call said here, with its result
krel_result fail(krel_result r, const char* code, const char* p1, const char* p2 = nullptr) {
  if (p2)
    msg2(code, TAG, p1, p2);
  else
    msg1(code, TAG, p1);
  return r;
}
krel_result misuse(const char* op, const char* why) { return fail(KREL_MISUSE, "MISUSE", op, why); }

// ---- the host's operations behind the boundary's ----

// word by word from the one, as one record into the other (setregs): the
// host stores its registers as it likes
void topub(krel_regs& p, const host::regset& r) { host::setregs(p, r.ax, r.si, r.di, r.ds, r.es); }
void frompub(host::regset& r, const krel_regs& p) {
  const volatile krel_regs& v = p;
  host::setregs(r, v.ax, v.si, v.di, v.ds, v.es);
}

// a routine of the host that may change nothing of the session
template <class F>
auto fencedcall(F&& f) {
  struct fence {
    krel_session* k = self();
    fence() { k->fenced++; }
    ~fence() { k->fenced--; }
  } guard;
  return f(guard.k);
}
// a routine where the host's own code runs, which may call anything again
template <class F>
void opencall(F&& f) {
  struct opening {
    krel_session* k = self();
    int was = k->fenced;
    opening() { k->fenced = 0; }
    ~opening() { k->fenced = was; }
  } guard;
  f(guard.k);
}

farptr a_getsym(const char* n) {
  return fencedcall([&](krel_session* k) { return k->pub.get_sym(k, n); });
}
void a_putsym(farptr vc) {
  fencedcall([&](krel_session* k) { return k->pub.putsym(k, vc), 0; });
}
void a_putq(uint16_t v) {
  fencedcall([&](krel_session* k) { return k->pub.putq(k, v), 0; });
}
void a_putstr(const char* str) {
  fencedcall([&](krel_session* k) { return k->pub.putc(k, str), 0; });
}
void a_bset(farptr p, uint8_t v, uint16_t n) {
  fencedcall([&](krel_session* k) { return k->pub.bset(k, p, v, n), 0; });
}
farptr a_xalloc(uint16_t n) {
  return fencedcall([&](krel_session* k) { return k->pub.xalloc(k, n); });
}
void a_xfree(farptr p) {
  fencedcall([&](krel_session* k) { return k->pub.xfree(k, p), 0; });
}
void a_xdo(int16_t n) {
  opencall([&](krel_session* k) { k->pub.xdo(k, n); });
}

// a near routine of the host run with the registers of the boundary
void nearcall(krel_near krel_hostops::*f) {
  opencall([&](krel_session* k) {
    krel_regs r;
    topub(r, host::reg());
    (k->pub.*f)(k, &r);
    frompub(host::reg(), r);
  });
}
void a_do0() { nearcall(&krel_hostops::do0); }
void a_func0() { nearcall(&krel_hostops::func0); }

uint16_t a_codeoff(host::nearfn f) {
  return fencedcall([&](krel_session* k) -> uint16_t {
    const krel_hostops& pub = k->pub;
    if (!pub.codeoff) return 0;
    if (f == krel::hk_do0) return pub.codeoff(k, krel_DO0);
    if (f == krel::hk_func0) return pub.codeoff(k, krel_FUNC0);
    if (f == a_do0) return pub.codeoff(k, pub.do0);
    if (f == a_func0) return pub.codeoff(k, pub.func0);
    return 0;
  });
}

host::hostops adapters(krel_session* k) {
  const krel_hostops& pub = k->pub;
  host::hostops h{};
  h.ctx = k;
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
  h.codeoff = a_codeoff;
  return h;
}

// ---- calls ----

// One call of the host's in session k: allowed now, bound, guarded. A
// memory access refused inside it is recorded, not said on stderr (nor the
// end of a test build), and the call says it as MEMFAULT and fails; the
// memory makes accesses again for the next call. A failure that said
// nothing is said here, so that every one has its message.
template <class F>
krel_result call(krel_session* k, const char* op, kind what, F&& f) {
  if (!k) return KREL_MISUSE;
  if (!k->s) {
    k->last = std::string("MISUSE [runtime]:  P1='") + op + "' P2='the session is closed'";
    return KREL_MISUSE;
  }
  if (!k->s->ok()) return KREL_MISUSE;  // the session never opened; its message stands
  binding b(k->s->states());
  // a call inside another (from a callback) has messages of its own; most
  // calls come after one that said nothing
  std::string outersaid, outercode;
  if (!k->said.empty() || !k->saidcode.empty()) {
    outersaid = std::move(k->said), outercode = std::move(k->saidcode);
    k->said.clear();
    k->saidcode.clear();
  }
  krel_result r;
  if (!k->open)
    r = misuse(op, "the session did not open");
  else if (what == kind::ends && k->depth)
    r = misuse(op, "not inside a call of the session");
  else if (what == kind::changes && k->fenced)
    r = misuse(op, "not inside this routine of the host: only inside xdo and its call handlers");
  else if (dos::faulted()) {
    // the call this one is inside met a fault, which it says: the memory
    // makes no accesses until then, and says nothing
    r = KREL_MEMFAULT;
    k->said = std::string("MEMFAULT [runtime]:  P1='") + op + "' P2='the call it is inside met a memory fault'";
  } else {
    k->depth++;
    {
      dos::faultguard g;
      try {
        r = f();
      } catch (const std::bad_alloc&) {
        r = fail(KREL_NOMEM, "MALLOC", op, "out of memory");
      }
    }
    if (dos::faulted() && sayfault(TAG, op)) r = KREL_MEMFAULT;
    k->depth--;
    if (r != KREL_OK && k->said.empty()) fail(r, "FAILED", op, krel_errstr(r));
  }
  if (r == KREL_OK)
    k->last.clear();
  else
    k->last = k->said;
  if (k->said.empty()) {
    // the outer call's messages back; nothing to move when it had none
    if (outersaid.empty() && outercode.empty()) {
      k->saidcode.clear();
    } else {
      k->said = std::move(outersaid);
      k->saidcode = std::move(outercode);
    }
  }
  return r;
}

// A failure said by the layers below: its result from its message.
krel_result said(krel_session* k) { return codeof(k->saidcode); }

// ---- ids ----

krel_id idof(krel_session* k, int i) { return i < 0 ? 0 : krel_id(k->tag) << 32 | objidof(i); }

// the entry of id now, or -1 with the result in *r
int entryof(krel_session* k, const char* op, krel_id id, krel_result* r) {
  if (uint32_t(id >> 32) != k->tag && id) {
    *r = misuse(op, "the id is another session's");
    return -1;
  }
  int i = objfind(objid(id & 0xFFFFFFFF));
  if (i < 0) {
    char n[24];
    std::snprintf(n, sizeof n, "%llu", static_cast<unsigned long long>(id & 0xFFFFFFFF));
    *r = fail(KREL_NOTFOUND, "NOTFOUND", op, n);
  }
  return i;
}

// a session's part of its ids: never 0, unlike another session's however
// close in time or place
uint32_t newtag(const void* at) {
  uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t x = (t ^ reinterpret_cast<uintptr_t>(at)) * 0x9E3779B97F4A7C15u;
  uint32_t tag = uint32_t(x >> 32) ^ uint32_t(x);
  return tag ? tag : 1;
}

// The handles. A closed session's handle is not freed but kept, empty, for
// the next open to take: a call with a copy of it that the host kept is a
// misuse with a message, never an access to freed memory, and the handles
// kept are never more than the sessions that were open at once. The only
// state the library shares between sessions, under its lock.
struct shellpool {
  std::mutex lock;
  std::vector<krel_session*> closed;
};
shellpool& shells() {
  static auto& p = *new shellpool;  // never destroyed: handles outlive exit
  return p;
}

void giveshell(krel_session* k);

// a handle with a new session in it, or null when the heap is full
krel_session* takeshell() {
  krel_session* k = nullptr;
  {
    std::lock_guard<std::mutex> hold(shells().lock);
    if (!shells().closed.empty()) {
      k = shells().closed.back();
      shells().closed.pop_back();
    }
  }
  if (!k) k = new (std::nothrow) krel_session;
  if (!k) return nullptr;
  try {
    k->s.emplace();
  } catch (const std::bad_alloc&) {
    giveshell(k);
    return nullptr;
  }
  return k;
}

// everything of the session freed; the handle kept for a later open
void giveshell(krel_session* k) {
  k->~krel_session();
  new (k) krel_session;
  k->last = "MISUSE [runtime]:  P1='close' P2='the session is closed'";
  std::lock_guard<std::mutex> hold(shells().lock);
  try {
    shells().closed.push_back(k);
  } catch (const std::bad_alloc&) {
    // no room to keep it: the handle leaks rather than dangles
  }
}

bool linked(int i) { return istype(i, "cod") && obj[i].p && obj[i].usage == 1; }

// ---- the operations ----

// the name loadnam opens: the name as given, ".krl" added when its last
// component has no extension
std::string openname(const char* filename) {
  std::string n = filename;
  if (!std::strchr(leafname(filename), '.')) n += ".krl";
  return n;
}

krel_result loadlib(krel_session* k, const char* filename, int* lib) {
  std::string nm = openname(filename);
  for (int l = 1; l <= libs().objfl; l++)
    if (dos::samefile(libs().objf[l], nm.c_str())) {
      *lib = l;
      return KREL_OK;
    }
  {
    msghold hold;
    bool ok = loadpath(filename) != 0;
    // the table's limit in words, not as a failed growth
    if (ok || !hold.lastis("REALLOC", "[loadnam]")) {
      hold.pass();
      if (!ok) return said(k);
      *lib = libs().objfl;
      return KREL_OK;
    }
  }
  char limit[64];
  std::snprintf(limit, sizeof limit, "the entry table holds at most %d entries, %d now", OBJMAX, int(objl));
  return fail(KREL_NOMEM, "FULL", nm.c_str(), limit);
}

// a link's work in the session: load, start, mark linked, the code the
// module's record of that name holds
krel_result linkname(krel_session* k, const char* name, farptr* code) {
  char n[VN_NAMESIZE + 1] = {};
  std::strncpy(n, name, sizeof n - 1);  // the start may run host code that reuses name
  lower(n);
  // linked already: its code again, no second use
  if (int i = objindex("cod", n); i >= 0 && linked(i)) {
    int m = moduleof(i);
    if (farptr c = m >= 0 && obj[m].p ? modcode(m, n) : 0) {
      *code = c;
      return KREL_OK;
    }
  }
  int m;
  linkfail why;
  int i = linkentry(n, &m, &why);
  if (i < 0) {
    krel_result r = why == linkfail::noentry                              ? KREL_NOTFOUND
                    : why == linkfail::space || why == linkfail::toobig  ? KREL_NOMEM
                    : why == linkfail::noload                             ? said(k)
                                                                          : KREL_REFUSED;
    return fail(r, "NOLINK", n, linkreason(why));
  }
  farptr c = modcode(m, n);
  if (!c) {
    // a call would come back for ever: the entry goes again, with its use
    release(i);
    return fail(KREL_REFUSED, "NOLINK", n, linkreason(linkfail::nocode));
  }
  *code = c;
  return KREL_OK;
}

krel_result pinit(krel_session* k, int j) {
  if (!istype(j, "cod") || !obj[j].p) return fail(KREL_BADARG, "NOTLOADED", obj[j].type, obj[j].name);
  if (obj[j].usage) return KREL_OK;  // linked already, perhaps running too
  int m = moduleof(j);
  uint16_t before = m >= 0 ? obj[m].usage : 0;
  farptr jp = obj[j].p;
  objid jid = objidof(j);
  if (!p_init(j)) return said(k);
  // the statics may have sorted the table
  j = objheld(jid, jp);
  m = j >= 0 ? moduleof(j) : -1;
  if (j < 0 || m < 0) return fail(KREL_REFUSED, "LOAD", "p_init", "the entry left the table during its start");
  marklinked(j, m, before);
  return KREL_OK;
}

krel_result pterm(krel_session* k, int j) {
  if (!linked(j)) return fail(KREL_BADARG, "NOTLINKED", obj[j].type, obj[j].name);
  if (running(obj[j].p, span(j))) return fail(KREL_INUSE, "INUSE", obj[j].name, "its code runs");
  int m = moduleof(j);
  if (!p_term(j)) return said(k);
  obj[j].usage = 0;
  if (m >= 0) usagedown(m);
  return KREL_OK;
}

krel_result rel(int i) {
  if (!obj[i].p) return KREL_OK;
  release(i);
  if (!obj[i].p) return KREL_OK;
  return fail(KREL_INUSE, "INUSE", obj[i].type, obj[i].name);
}

// rmalloc's policy on the object space, where a release gives the memory
// back: the general heap of this port is the process's, which releases
// never replenish
krel_result spacecalloc(uint16_t t1, uint16_t t2, farptr* p) {
  uint32_t t = uint32_t(t1) * t2;
  if (om().ospace && t > 0 && t <= OMAXBLOCK)
    if (farptr b = makeroom([t] { return omalloc(uint16_t(t)); })) {
      *p = b;
      return KREL_OK;
    }
  char n[16];
  std::snprintf(n, sizeof n, "%lu", static_cast<unsigned long>(t));
  return fail(t > 0 && t <= OMAXBLOCK ? KREL_NOMEM : KREL_BADARG, "MALLOC", "rcalloc", n);
}

// a block handle of the object space: its data address, inside the arena
bool inspace(farptr p) {
  const objspace& o = om();
  return o.ospace && dos::fpcmp(p, dos::fpadd(o.ospace, 2)) >= 0 && dos::fpcmp(p, o.oend) < 0;
}

krel_result setlist(int lib, const char* text) {
  if (std::strchr(text, '#')) return fail(KREL_BADARG, "BADLIST", text, "a section's text holds no '#'");
  // the sections as they stand, lib's replaced
  std::vector<std::pair<int, std::string>> sections;
  for (const char* c = libs().objlst; c && *c;) {
    const char* next = c[1] ? std::strchr(c + 2, '#') : nullptr;
    int n = static_cast<unsigned char>(c[1]);
    std::string body = next ? std::string(c + 2, next) : std::string(c + 2);
    if (c[0] == '#' && n && n != lib) sections.push_back({n, body});
    if (!c[1] || !next) break;
    c = next;
  }
  if (*text) sections.push_back({lib, text});
  std::sort(sections.begin(), sections.end());
  std::string all;
  for (auto& [n, body] : sections) all += '#' + std::string(1, char(n)) + body;
  if (all.size() + 1 > 0xFFFF) return fail(KREL_BADARG, "TOOBIG", "setlist", "the list text holds 65,534 bytes");
  auto* b = static_cast<char*>(_xalloc(uint16_t(all.size() + 1)));
  if (!b) return fail(KREL_NOMEM, "MALLOC", "setlist", "objlst");
  std::memcpy(b, all.c_str(), all.size() + 1);
  _xfree(libs().objlst);
  libs().objlst = b;
  libs().lenlst = int16_t(all.size() + 1);
  return KREL_OK;
}

// the library stream's bytes after where it stands, at most
size_t streamleft() {
  syncfile();
  if (!libs().file) return 0;
  long at = std::ftell(libs().file), size = dos::dsize(libs().file);
  return at >= 0 && size > at ? size_t(size - at) : 0;
}

// an argument that must not be NULL
krel_result nullarg(const char* op, const char* name) {
  std::string why = std::string(name) + " is NULL";
  return misuse(op, why.c_str());
}

}  // namespace

extern "C" {

int krel_version(void) { return KREL_VERSION_NUMBER; }

const char* krel_errstr(krel_result r) {
  switch (r) {
    case KREL_OK: return "ok";
    case KREL_NOTFOUND: return "not found";
    case KREL_NOMEM: return "no memory";
    case KREL_INUSE: return "in use";
    case KREL_BADLIB: return "bad library";
    case KREL_BADARG: return "bad argument";
    case KREL_REFUSED: return "refused";
    case KREL_MISUSE: return "misuse";
    case KREL_MEMFAULT: return "memory fault";
    case KREL_BADVERSION: return "another major version";
  }
  return "unknown result";
}

krel_result krel_open(int version, const krel_hostops* ops, uint16_t kilobytes, krel_session** s) {
  if (!s) return KREL_MISUSE;
  *s = nullptr;
  if (version / 1000000 != MAJOR) return KREL_BADVERSION;
  krel_session* k = takeshell();
  if (!k) return KREL_NOMEM;
  *s = k;
  if (!k->s->ok()) {
    k->last = "MALLOC [runtime]:  P1='open' P2='no memory for the session'";
    return KREL_NOMEM;
  }
  k->tag = newtag(k);
  binding b(k->s->states());
  setmsgsink(todiag, k);
  if (kilobytes == 0 || kilobytes > MAXKB) {
    char kb[16];
    std::snprintf(kb, sizeof kb, "%u", unsigned(kilobytes));
    fail(KREL_BADARG, "OSPACE", kb, "the object space takes 1 to 640 kilobytes");
    k->last = k->said;
    return KREL_BADARG;
  }
  if (!c_main(kilobytes, TAG) || !om().ospace) {
    if (k->said.empty()) fail(KREL_NOMEM, "OSPACE", "open", "no memory for the object space");
    k->last = k->said;
    return KREL_NOMEM;
  }
  if (ops) {
    k->pub = *ops;
    k->hosted = true;
    k->ops = adapters(k);
    host::attach(k->ops);
  }
  // entries borrow data only in a conversion, which a host never runs: a
  // module given back has no borrowers to look for, and every block holds
  // one entry's data, which the hooks find by its place (knowblocks)
  noborrowers(true);
  knowblocks(true);
  setloadwatch(blockloaded);
  k->open = true;
  return KREL_OK;
}

krel_result krel_close(krel_session** s) {
  if (!s || !*s) return KREL_MISUSE;
  krel_session* k = *s;
  if (!k->s) {
    k->last = "MISUSE [runtime]:  P1='close' P2='the session is closed'";
    *s = nullptr;
    return KREL_MISUSE;
  }
  if (k->open && k->depth) {
    binding b(k->s->states());
    misuse("close", "not inside a call of the session");
    k->last = k->said;
    return KREL_MISUSE;
  }
  giveshell(k);
  *s = nullptr;
  return KREL_OK;
}

const char* krel_errmsg(const krel_session* s) {
  if (!s) return "MISUSE [runtime]:  P1='errmsg' P2='no session'";
  return s->last.c_str();
}

void* krel_hostctx(const krel_session* s) { return s ? s->pub.ctx : nullptr; }

krel_result krel_ondiag(krel_session* s, krel_diag f, void* ctx) {
  return call(s, "ondiag", kind::reads, [&] {
    s->diag = f;
    s->diagctx = ctx;
    return KREL_OK;
  });
}

krel_result krel_install(krel_session* s, krel_far plankton, uint16_t dseg) {
  const char* op = "install";
  return call(s, op, kind::changes, [&] {
    if (!s->hosted) return misuse(op, "the session has no host");
    if (s->installed) return misuse(op, "the hooks are installed already");
    s->ops.plankton = plankton;
    s->ops.dseg = dseg;
    host::attach(s->ops);
    hookinstall();
    s->installed = true;
    return KREL_OK;
  });
}

namespace {
krel_result hook(krel_session* s, krel_regs* r, const char* op, void (*entry)()) {
  return call(s, op, kind::changes, [&] {
    if (!r) return nullarg(op, "r");
    frompub(host::reg(), *r);
    entry();
    topub(*r, host::reg());
    return KREL_OK;
  });
}
}  // namespace

krel_result krel_DO0(krel_session* s, krel_regs* r) { return hook(s, r, "DO0", krel::hk_do0); }
krel_result krel_FUNC0(krel_session* s, krel_regs* r) { return hook(s, r, "FUNC0", krel::hk_func0); }

krel_result krel_loadnam(krel_session* s, const char* filename, int* lib) {
  const char* op = "loadnam";
  return call(s, op, kind::changes, [&] {
    if (!filename) return nullarg(op, "filename");
    if (!lib) return nullarg(op, "lib");
    return loadlib(s, filename, lib);
  });
}

krel_result krel_unloadlib(krel_session* s, int l) {
  return call(s, "unloadlib", kind::changes, [&] {
    if (l < 1 || l > libs().objfl) {
      char n[16];
      std::snprintf(n, sizeof n, "%d", l);
      return fail(KREL_NOTFOUND, "UNLOAD", n, "no such library");
    }
    return unloadlib(l) ? KREL_OK : said(s);
  });
}

krel_result krel_findobj(krel_session* s, const char* type, const char* name, krel_id* id) {
  const char* op = "findobj";
  return call(s, op, kind::reads, [&] {
    if (!type) return nullarg(op, "type");
    if (!name) return nullarg(op, "name");
    if (!id) return nullarg(op, "id");
    int i = objindex(type, name);
    if (i < 0) return fail(KREL_NOTFOUND, "NOTFOUND", type, name);
    *id = idof(s, i);
    return KREL_OK;
  });
}

krel_result krel_getobj(krel_session* s, const char* type, const char* name, krel_id* id) {
  const char* op = "getobj";
  return call(s, op, kind::changes, [&] {
    if (!type) return nullarg(op, "type");
    if (!name) return nullarg(op, "name");
    if (!id) return nullarg(op, "id");
    char t[OBJTYPESIZE] = {}, n[OBJNAMESIZE] = {};
    std::strncpy(t, type, sizeof t - 1);
    std::strncpy(n, name, sizeof n - 1);
    int i;
    if (!findobj(t, n, &i)) return fail(KREL_NOTFOUND, "NOTFOUND", t, n);
    if (!getobj(t, n, &i)) return said(s);
    *id = idof(s, i);
    return KREL_OK;
  });
}

krel_result krel_p_init(krel_session* s, krel_id id) {
  const char* op = "p_init";
  return call(s, op, kind::changes, [&] {
    krel_result r = KREL_OK;
    int j = entryof(s, op, id, &r);
    return j < 0 ? r : pinit(s, j);
  });
}

krel_result krel_p_term(krel_session* s, krel_id id) {
  const char* op = "p_term";
  return call(s, op, kind::changes, [&] {
    krel_result r = KREL_OK;
    int j = entryof(s, op, id, &r);
    return j < 0 ? r : pterm(s, j);
  });
}

krel_result krel_link(krel_session* s, const char* name, krel_far* code) {
  const char* op = "link";
  return call(s, op, kind::changes, [&] {
    if (!name) return nullarg(op, "name");
    if (!code) return nullarg(op, "code");
    return linkname(s, name, code);
  });
}

krel_result krel_release(krel_session* s, krel_id id) {
  const char* op = "release";
  return call(s, op, kind::changes, [&] {
    krel_result r = KREL_OK;
    int i = entryof(s, op, id, &r);
    return i < 0 ? r : rel(i);
  });
}

krel_result krel_rcalloc(krel_session* s, uint16_t t1, uint16_t t2, krel_far* p) {
  const char* op = "rcalloc";
  return call(s, op, kind::changes, [&] {
    if (!p) return nullarg(op, "p");
    return spacecalloc(t1, t2, p);
  });
}

krel_result krel_omalloc(krel_session* s, uint16_t size, krel_far* p) {
  const char* op = "omalloc";
  return call(s, op, kind::changes, [&] {
    if (!p) return nullarg(op, "p");
    farptr b = omalloc(size);
    if (!b) {
      char n[16];
      std::snprintf(n, sizeof n, "%u", unsigned(size));
      return fail(size && size < 0xFFFF ? KREL_NOMEM : KREL_BADARG, "MALLOC", op, n);
    }
    *p = b;
    return KREL_OK;
  });
}

krel_result krel_ofree(krel_session* s, krel_far p) {
  const char* op = "ofree";
  return call(s, op, kind::changes, [&] {
    if (!inspace(p)) {
      char n[16];
      std::snprintf(n, sizeof n, "%04X:%04X", unsigned(p >> 16), unsigned(p & 0xFFFF));
      return fail(KREL_BADARG, "NOBLOCK", n, "no block of the object space");
    }
    ofree(p);
    return KREL_OK;
  });
}

krel_result krel_ospace(krel_session* s, int32_t* free, int32_t* size) {
  return call(s, "ospace", kind::reads, [&] {
    if (free) *free = ototal();
    if (size) *size = om().osize;
    return KREL_OK;
  });
}

krel_result krel_entries(krel_session* s, krel_id* ids, int n, int* count) {
  const char* op = "entries";
  return call(s, op, kind::reads, [&] {
    if (!count) return nullarg(op, "count");
    if (n < 0 || (n > 0 && !ids)) return misuse(op, "ids holds n ids");
    for (int i = 0; i < n && i < objl; i++) ids[i] = idof(s, i);
    *count = objl;
    return KREL_OK;
  });
}

krel_result krel_objinfo(krel_session* s, krel_id id, krel_entry* e) {
  const char* op = "objinfo";
  return call(s, op, kind::reads, [&] {
    if (!e) return nullarg(op, "e");
    krel_result r = KREL_OK;
    int i = entryof(s, op, id, &r);
    if (i < 0) return r;
    *e = {};
    e->id = id;
    std::memcpy(e->type, obj[i].type, sizeof e->type);
    std::memcpy(e->name, obj[i].name, sizeof e->name);
    std::memcpy(e->objname, obj[i].objname, sizeof e->objname);
    e->len = obj[i].len;
    e->usage = obj[i].usage;
    e->symidx = obj[i].symidx;
    e->file = obj[i].file;
    e->p = obj[i].p;
    return KREL_OK;
  });
}

krel_result krel_locateobj(krel_session* s, const char* name, char* objn, size_t n) {
  const char* op = "locateobj";
  return call(s, op, kind::reads, [&] {
    if (!name) return nullarg(op, "name");
    if (!objn) return nullarg(op, "objn");
    int i = objindex("cod", name);
    std::string m = i >= 0 ? obj[i].objname : name;
    if (i < 0) lower(m.data());
    if (m.size() >= n) {
      char need[48];
      std::snprintf(need, sizeof need, "%zu bytes, the name needs %zu", n, m.size() + 1);
      return fail(KREL_BADARG, "SHORTBUF", m.c_str(), need);
    }
    std::memcpy(objn, m.c_str(), m.size() + 1);
    return KREL_OK;
  });
}

krel_result krel_gettokenc(krel_session* s, int* c) {
  const char* op = "gettokenc";
  return call(s, op, kind::changes, [&] {
    if (!c) return nullarg(op, "c");
    *c = streamleft() ? gettokeni() : -1;
    return KREL_OK;
  });
}

krel_result krel_gettoken(krel_session* s, char d, char* buf, size_t n) {
  const char* op = "gettoken";
  return call(s, op, kind::changes, [&] {
    if (!buf) return nullarg(op, "buf");
    if (!n) return misuse(op, "buf holds no byte");
    // the token and the character after it fit what is left of the file
    std::vector<char> room(streamleft() + 2);
    char* at = room.data();
    std::string t = gettoken(&at, d);
    std::snprintf(buf, n, "%s", t.c_str());
    if (t.size() < n) return KREL_OK;
    char need[48];
    std::snprintf(need, sizeof need, "%zu bytes, the token has %zu", n, t.size() + 1);
    return fail(KREL_BADARG, "SHORTBUF", "gettoken", need);
  });
}

krel_result krel_setlist(krel_session* s, int lib, const char* text) {
  const char* op = "setlist";
  return call(s, op, kind::changes, [&] {
    if (!text) return nullarg(op, "text");
    if (lib < 1 || lib > libs().objfl) {
      char l[16];
      std::snprintf(l, sizeof l, "%d", lib);
      return fail(KREL_NOTFOUND, "NOLIB", l, "no such library");
    }
    return setlist(lib, text);
  });
}

krel_result krel_list(krel_session* s, const char** text) {
  const char* op = "list";
  return call(s, op, kind::reads, [&] {
    if (!text) return nullarg(op, "text");
    *text = libs().objlst ? libs().objlst : "";
    return KREL_OK;
  });
}

uint8_t* krel_mem(krel_session* s, krel_far p, size_t n) {
  uint8_t* m = nullptr;
  krel_result r = call(s, "mem", kind::reads, [&] {
    if (dos::lin(p) > dos::MEMSIZE || n > dos::MEMSIZE - dos::lin(p)) {
      char a[32];
      std::snprintf(a, sizeof a, "%04X:%04X+%zu", unsigned(p >> 16), unsigned(p & 0xFFFF), n);
      return fail(KREL_BADARG, "OUTSIDE", a, "past the 1 MiB");
    }
    m = dos::at(p, n);
    return KREL_OK;
  });
  return r == KREL_OK ? m : nullptr;
}

krel_result krel_dosalloc(krel_session* s, uint32_t bytes, krel_far* p) {
  const char* op = "dosalloc";
  return call(s, op, kind::reads, [&] {
    if (!p) return nullarg(op, "p");
    uint32_t paras = (bytes + 15) / 16;
    uint16_t seg = paras && paras <= 0xFFFF ? dos::dosalloc(uint16_t(paras), nullptr) : 0;
    if (!seg) {
      char n[16];
      std::snprintf(n, sizeof n, "%lu", static_cast<unsigned long>(bytes));
      return fail(paras && paras <= 0xFFFF ? KREL_NOMEM : KREL_BADARG, "MALLOC", op, n);
    }
    *p = dos::mkfp(seg, 0);
    return KREL_OK;
  });
}

krel_result krel_dosfree(krel_session* s, krel_far p) {
  const char* op = "dosfree";
  return call(s, op, kind::reads, [&] {
    // the object space's own block is the session's
    if (dos::fpoff(p) || dos::fpseg(p) == dos::fpseg(om().ospace) || !dos::dosfree(dos::fpseg(p))) {
      char n[16];
      std::snprintf(n, sizeof n, "%04X:%04X", unsigned(p >> 16), unsigned(p & 0xFFFF));
      return fail(KREL_BADARG, "NOBLOCK", n, "no block of krel_dosalloc");
    }
    return KREL_OK;
  });
}

}  // extern "C"
