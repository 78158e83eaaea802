// The api target: the input's bytes are calls of the public library and
// their arguments, made by a host as an interpreter makes them (ids found,
// kept, gone stale and taken from another session; sizes; NULLs; calls out
// of order and from inside the host's routines), on a library the target
// builds once from the example modules. Blocks and segments are given back
// only as the host got them, and the memory is touched only through krel_mem
// within what the host owns: whatever the calls do, an access outside the
// session's memory is the library's fault.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/apihost.h"
#include "fuzz/harness.h"

namespace krtest::fuzz {

namespace {

namespace fs = std::filesystem;
using api::host;

// tax and report, every procedure an entry of its own
const std::string& apilib() {
  static std::string lib;
  if (!lib.empty()) return lib;
  fs::path d = place("api");
  writefile(fs::path(d) / "tax.obj", module("tax"));
  writefile(fs::path(d) / "report.obj", module("report"));
  writefile(fs::path(d) / "lib.krp", std::string("tax.obj report.obj\r\n"));
  if (run(d.string(), {"lib"}) != 0) onbroken("api: the library of the examples cannot be made");
  fs::rename(d / "lib.tmp", d / "lib.krl");
  lib = (d / "lib").string();
  return lib;
}

const char* const names[] = {"tax", "calc", "rate", "report", "print", "$1", "nosuch", "", "averyverylongname"};
const char* const types[] = {"cod", "obj", "sta", "lst", "xyz"};

// the input read a byte at a time; zeros after its end
struct input {
  const uint8_t* at;
  const uint8_t* end;
  uint8_t byte() { return at < end ? *at++ : 0; }
  uint16_t word() { return uint16_t(byte() | byte() << 8); }
  template <class T, size_t N>
  T pick(T const (&a)[N]) {
    return a[byte() % N];
  }
};

struct caller {
  host h;
  host other;  // a second session, whose ids are not this one's
  std::vector<krel_id> ids;
  std::vector<krel_far> blocks, segments;
  int libs = 0;
  bool torn = false;  // a property is broken; the run stops there

  void check(krel_result r, const char* what) {
    if (torn) return;
    std::string m = krel_errmsg(h.s);
    if (r < KREL_OK || r > KREL_BADVERSION) return fail(std::string(what) + ": result out of range");
    if (r != KREL_OK && m.empty()) return fail(std::string(what) + ": a failure without a message");
    if (r == KREL_OK && !m.empty()) return fail(std::string(what) + ": a success with a message: " + m);
    if (r == KREL_MEMFAULT) return fail(std::string(what) + ": a stray access: " + m);
  }
  void fail(const std::string& why) {
    torn = true;
    onbroken("api: " + why);
  }

  krel_id anid(input& in) {
    switch (in.byte() % 5) {
      case 0: return 0;
      case 1: return krel_id(in.word()) << 32 | in.word();  // no session's
      case 2: {
        krel_id i = 0;
        krel_findobj(other.s, "cod", "calc", &i);
        return i;  // another session's
      }
      default: return ids.empty() ? 0 : ids[in.byte() % ids.size()];
    }
  }

  void one(input& in) {
    const char* name = in.pick(names);
    const char* type = in.pick(types);
    krel_id id = 0;
    krel_far f = 0;
    int n = 0;
    switch (in.byte() % 20) {
      case 0: {
        bool bad = in.byte() % 4 == 0;
        std::string path = bad ? apilib() + "x" : apilib();
        krel_result r = krel_loadnam(h.s, path.c_str(), &n);
        check(r, "loadnam");
        if (r == KREL_OK) libs = n > libs ? n : libs;
        break;
      }
      case 1: {
        int l = in.byte() % 4;
        krel_result r = krel_unloadlib(h.s, l);
        check(r, "unloadlib");
        if (r == KREL_OK) libs--;
        break;
      }
      case 2:
        check(krel_findobj(h.s, type, name, &id), "findobj");
        if (id) ids.push_back(id);
        break;
      case 3:
        check(krel_getobj(h.s, type, name, &id), "getobj");
        if (id) ids.push_back(id);
        break;
      case 4: check(krel_p_init(h.s, anid(in)), "p_init"); break;
      case 5: check(krel_p_term(h.s, anid(in)), "p_term"); break;
      case 6: check(krel_link(h.s, name, &f), "link"); break;
      case 7: check(krel_release(h.s, anid(in)), "release"); break;
      case 8:
        check(krel_rcalloc(h.s, in.word(), uint16_t(in.byte()), &f), "rcalloc");
        if (f) blocks.push_back(f);
        break;
      case 9:
        check(krel_omalloc(h.s, in.word(), &f), "omalloc");
        if (f) blocks.push_back(f);
        break;
      case 10: {
        // a block the host got, or one it never got (refused before any access)
        bool own = !blocks.empty() && in.byte() % 4;
        size_t k = own ? in.byte() % blocks.size() : 0;
        krel_far p = own ? blocks[k] : krel_far(0xF000) << 16;
        check(krel_ofree(h.s, p), "ofree");
        if (own) blocks.erase(blocks.begin() + long(k));
        break;
      }
      case 11: h.call(name); break;
      case 12: {
        krel_entry e{};
        check(krel_objinfo(h.s, anid(in), in.byte() % 8 ? &e : nullptr), "objinfo");
        std::vector<krel_id> all(64);
        check(krel_entries(h.s, all.data(), int(all.size()), &n), "entries");
        break;
      }
      case 13: {
        char buf[16];
        check(krel_locateobj(h.s, name, buf, in.byte() % sizeof buf), "locateobj");
        break;
      }
      case 14: {
        char buf[8];
        int c = 0;
        check(in.byte() % 2 ? krel_gettokenc(h.s, &c) : krel_gettoken(h.s, in.byte() % 2 ? ' ' : '"', buf, sizeof buf),
              "gettoken");
        break;
      }
      case 15: {
        const char* t = nullptr;
        check(krel_setlist(h.s, in.byte() % 4, in.byte() % 2 ? name : "a#b"), "setlist");
        check(krel_list(h.s, &t), "list");
        break;
      }
      case 16: {
        if (in.byte() % 2 && !segments.empty()) {
          check(krel_dosfree(h.s, segments.back()), "dosfree");
          segments.pop_back();
        } else {
          check(krel_dosalloc(h.s, in.word(), &f), "dosalloc");
          if (f) segments.push_back(f);
        }
        break;
      }
      case 17: {
        // NULLs where pointers go: misuse, and the session goes on
        krel_result r = in.byte() % 2 ? krel_link(h.s, nullptr, &f) : krel_DO0(h.s, nullptr);
        if (r != KREL_MISUSE) fail("a NULL argument is not misuse");
        check(r, "NULL");
        break;
      }
      case 18: {
        // calls from inside a routine of the host where nothing may change
        krel_result got = KREL_OK;
        h.ongetsym = [&](host& x) { got = krel_unloadlib(x.s, 1); };
        check(krel_link(h.s, name, &f), "link with a call inside get_sym");
        h.ongetsym = nullptr;
        if (got != KREL_OK && got != KREL_MISUSE) fail("a call inside get_sym is not misuse");
        break;
      }
      case 19: {
        // bytes of a segment the host got, or bytes past the 1 MiB
        krel_far p = KREL_FAR(0xFFFF, in.word() | 0x10);
        if (!segments.empty() && in.byte() % 2) p = segments[in.byte() % segments.size()];
        check(krel_mem(h.s, p, in.byte() % 16 + 1) ? KREL_OK : KREL_BADARG, "mem");
        break;
      }
    }
  }

  // every use a call took is given back: with nothing running, every
  // library unloads and the session closes
  void end() {
    if (torn) return;
    for (int l = libs; l >= 1; l--)
      if (krel_unloadlib(h.s, l) != KREL_OK) return fail(std::string("a library does not unload: ") + krel_errmsg(h.s));
    int n = -1;
    krel_entries(h.s, nullptr, 0, &n);
    if (n != 0) return fail("entries are left after every library unloaded");
    if (krel_close(&h.s) != KREL_OK || h.s) return fail("the session does not close");
  }
};

}  // namespace

void api(const uint8_t* data, size_t size) {
  const std::string& lib = apilib();
  {
    caller c;
    if (c.h.open(16) != KREL_OK || c.other.open(8) != KREL_OK) return onbroken("api: a session does not open");
    int n = 0;
    krel_loadnam(c.other.s, lib.c_str(), &n);
    input in{data, data + size};
    for (int calls = 0; in.at < in.end && calls < 200 && !c.torn; calls++) c.one(in);
    c.end();
  }
  // a new session behaves as a fresh one
  host h;
  int n = 0;
  krel_far code = 0;
  if (h.open(16) != KREL_OK || krel_loadnam(h.s, lib.c_str(), &n) != KREL_OK || n != 1)
    return onbroken("api: a new session does not register the library");
  if (krel_link(h.s, "calc", &code) != KREL_OK || !code) return onbroken("api: a new session does not link");
  h.call("calc");
  if (h.count("call:calc") != 1) return onbroken("api: a new session does not call");
  if (krel_unloadlib(h.s, 1) != KREL_OK || krel_close(&h.s) != KREL_OK) return onbroken("api: a new session does not end");
}

}  // namespace krtest::fuzz
