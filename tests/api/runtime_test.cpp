// The public library as a host uses it: sessions behind handles, every
// failure one result and one message (through the callback, never on
// standard output), misuse that never crashes, ids that survive re-sorts,
// every use a call takes given back, sessions that share nothing.
#include "krel/runtime.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/apihost.h"
#include "common.h"
#include "linklib.h"
#include "runtime/testhost.h"

namespace {

using krtest::api::host;
using krtest::capture;
using krtest::tempdir;

// a module with two procedures, an external and statics; another with one
// procedure; a module stored whole, named like none of its procedures
const th::tmod calcmod{"CALCMOD", {{"CALC", 1, 6}, {"HELPER", 1, 4}, {"EXTP", 0, 0}, {"STATICS$", 2, 3}}};
const th::tmod shopmod{"SHOPMOD", {{"SHOP", 1, 8}, {"STATICS$", 2, 3}}};
const th::tmod wholemod{"WHOLE", {{"INNER", 1, 4}, {"STATICS$", 2, 3}}};

std::string writelib(const tempdir& d, const std::string& name, const th::tmod& m) {
  th::writelib(d / name, th::entries(m));
  return d / name;
}

std::vector<th::tentry> wholeentries() {
  std::vector<th::tentry> es = th::entries(wholemod);
  es.resize(2);  // its "obj" and main "cod" entries, as a run writes it whole
  return es;
}

// a host with its session open and library lib (path without extension)
// registered as number 1
struct opened {
  host h;
  explicit opened(const std::string& lib, uint16_t kb = 16) {
    EXPECT_EQ(h.open(kb), KREL_OK) << krel_errmsg(h.s);
    int n = 0;
    EXPECT_EQ(krel_loadnam(h.s, lib.c_str(), &n), KREL_OK) << krel_errmsg(h.s);
    EXPECT_EQ(n, 1);
  }
  krel_id id(const char* type, const char* name) {
    krel_id i = 0;
    EXPECT_EQ(krel_findobj(h.s, type, name, &i), KREL_OK) << type << " " << name;
    return i;
  }
  krel_entry info(krel_id i) {
    krel_entry e{};
    EXPECT_EQ(krel_objinfo(h.s, i, &e), KREL_OK) << krel_errmsg(h.s);
    return e;
  }
  uint16_t usage(const char* type, const char* name) { return info(id(type, name)).usage; }
};

// the last message the callback got, as krel_errmsg gives it
std::string lastsaid(const host& h) { return h.said.empty() ? "" : h.said.back().substr(1); }

TEST(Api, EveryFailureIsOneResultAndOneMessage) {
  tempdir d;
  std::string lib = writelib(d, "calc", calcmod);
  opened o(lib);
  krel_session* s = o.h.s;
  // an id whose entry has left the table
  tempdir d2;
  int two = 0;
  ASSERT_EQ(krel_loadnam(s, writelib(d2, "shop", shopmod).c_str(), &two), KREL_OK);
  krel_id gone = o.id("cod", "shop");
  ASSERT_EQ(krel_unloadlib(s, two), KREL_OK);
  krel_id calc = o.id("cod", "calc");
  krel_far f = 0;
  krel_id i = 0;
  int n = 0;
  char buf[4];
  struct row {
    const char* what;
    std::function<krel_result()> call;
    krel_result want;
    std::string said;  // its message, or its start
  };
  const std::vector<row> rows = {
      {"a library that is not there", [&] { return krel_loadnam(s, (d / "none").c_str(), &n); }, KREL_NOTFOUND,
       "FREOPEN [loadnam]:  P1='" + (d / "none.krl") + "'"},
      {"a procedure no library has", [&] { return krel_link(s, "nosuch", &f); }, KREL_NOTFOUND,
       "NOLINK [runtime]:  P1='nosuch' P2='no cod entry of that name'"},
      {"a library number not registered", [&] { return krel_unloadlib(s, 7); }, KREL_NOTFOUND,
       "UNLOAD [runtime]:  P1='7' P2='no such library'"},
      {"a block larger than the object space", [&] { return krel_rcalloc(s, 1, 60000, &f); }, KREL_NOMEM,
       "MALLOC [runtime]:  P1='rcalloc' P2='60000'"},
      {"getobj of an unknown entry", [&] { return krel_getobj(s, "cod", "nosuch", &i); }, KREL_NOTFOUND,
       "NOTFOUND [runtime]:  P1='cod' P2='nosuch'"},
      {"findobj of an unknown entry", [&] { return krel_findobj(s, "obj", "nosuch", &i); }, KREL_NOTFOUND,
       "NOTFOUND [runtime]:  P1='obj' P2='nosuch'"},
      {"p_init of an id gone", [&] { return krel_p_init(s, gone); }, KREL_NOTFOUND, "NOTFOUND [runtime]:  P1='p_init'"},
      {"p_term of an id gone", [&] { return krel_p_term(s, gone); }, KREL_NOTFOUND, "NOTFOUND [runtime]:  P1='p_term'"},
      {"release of an id gone", [&] { return krel_release(s, gone); }, KREL_NOTFOUND,
       "NOTFOUND [runtime]:  P1='release'"},
      {"p_init of an entry not loaded", [&] { return krel_p_init(s, calc); }, KREL_BADARG,
       "NOTLOADED [runtime]:  P1='cod' P2='calc'"},
      {"p_term of an entry not linked", [&] { return krel_p_term(s, calc); }, KREL_BADARG,
       "NOTLINKED [runtime]:  P1='cod' P2='calc'"},
      {"a module name longer than the buffer", [&] { return krel_locateobj(s, "calc", buf, sizeof buf); },
       KREL_BADARG, "SHORTBUF [runtime]:  P1='calcmod' P2='4 bytes, the name needs 8'"},
      {"ofree of no block", [&] { return krel_ofree(s, KREL_FAR(0x0010, 0)); }, KREL_BADARG,
       "NOBLOCK [runtime]:  P1='0010:0000' P2='no block of the object space'"},
      {"dosfree of no block", [&] { return krel_dosfree(s, KREL_FAR(0x9000, 0)); }, KREL_BADARG,
       "NOBLOCK [runtime]:  P1='9000:0000' P2='no block of krel_dosalloc'"},
      {"memory past the 1 MiB", [&] { return krel_mem(s, KREL_FAR(0xFFFF, 0xFFF0), 64) ? KREL_OK : KREL_BADARG; },
       KREL_BADARG, "OUTSIDE [runtime]:  P1='FFFF:FFF0+64' P2='past the 1 MiB'"},
      {"a list text with a section mark", [&] { return krel_setlist(s, 1, "a#b"); }, KREL_BADARG,
       "BADLIST [runtime]:  P1='a#b'"},
  };
  capture out;
  for (const row& r : rows) {
    size_t before = o.h.said.size();
    EXPECT_EQ(r.call(), r.want) << r.what;
    EXPECT_EQ(o.h.said.size(), before + 1) << r.what;
    EXPECT_EQ(std::string(krel_errmsg(s)).rfind(r.said, 0), 0u) << r.what << ": " << krel_errmsg(s);
    EXPECT_EQ(krel_errmsg(s), lastsaid(o.h)) << r.what;
  }
  // a call that succeeds leaves no message behind; nothing went to stdout
  EXPECT_EQ(krel_findobj(s, "cod", "calc", &i), KREL_OK);
  EXPECT_STREQ(krel_errmsg(s), "");
  EXPECT_EQ(out.text(), "");
}

TEST(Api, WithoutACallbackNothingIsWritten) {
  tempdir d;
  krel_session* s = nullptr;
  ASSERT_EQ(krel_open(KREL_VERSION_NUMBER, nullptr, 8, &s), KREL_OK);
  capture out;
  testing::internal::CaptureStderr();
  int n = 0;
  krel_far f = 0;
  EXPECT_EQ(krel_loadnam(s, (d / "none").c_str(), &n), KREL_NOTFOUND);
  EXPECT_EQ(krel_link(s, "calc", &f), KREL_NOTFOUND);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(krel_errmsg(s), "NOLINK [runtime]:  P1='calc' P2='no cod entry of that name'");
  EXPECT_EQ(krel_close(&s), KREL_OK);
  EXPECT_EQ(s, nullptr);
}

TEST(Api, AStrayAccessIsAResultAndTheSessionGoesOn) {
  tempdir d;
  std::string lib = writelib(d, "calc", calcmod);
  krel_far code = 0;
  {
    opened o(lib);
    // control records past the 1 MiB: the start's writes to them are not made
    o.h.stray = true;
    capture out;
    EXPECT_EQ(krel_link(o.h.s, "calc", &code), KREL_MEMFAULT);
    std::string m = krel_errmsg(o.h.s);
    EXPECT_EQ(m.rfind("MEMFAULT [runtime]:  P1='link' P2='linear 0x", 0), 0u) << m;
    EXPECT_NE(m.find("outside 1 MiB"), std::string::npos) << m;
    EXPECT_EQ(out.text(), "");
    // the memory makes accesses again
    int32_t before = 0;
    krel_far b = 0;
    EXPECT_EQ(krel_ospace(o.h.s, &before, nullptr), KREL_OK);
    EXPECT_EQ(krel_omalloc(o.h.s, 100, &b), KREL_OK);
    EXPECT_EQ(krel_ofree(o.h.s, b), KREL_OK);
    // and the session ends whatever the fault left
    EXPECT_EQ(krel_close(&o.h.s), KREL_OK);
  }
  // a new session behaves like the first one should have
  opened again(lib);
  EXPECT_EQ(krel_link(again.h.s, "calc", &code), KREL_OK) << krel_errmsg(again.h.s);
  EXPECT_NE(code, 0u);
}

// Each misuse gives KREL_MISUSE and a message, changes nothing, and the
// session works after it.
TEST(Api, MisuseIsAResultAndTheSessionStaysUsable) {
  tempdir d;
  std::string lib = writelib(d, "calc", calcmod);
  opened o(lib), other(writelib(d, "shop", shopmod));
  krel_session* s = o.h.s;
  krel_id theirs = other.id("cod", "shop");
  krel_id i = 0;
  krel_far f = 0;
  int n = 0, c = 0;
  int32_t sz = 0;
  char buf[16];
  const char* text = nullptr;
  krel_entry e{};
  krel_regs r{};
  krel_session* none = nullptr;
  struct row {
    const char* what;
    std::function<krel_result()> call;
  };
  const std::vector<row> rows = {
      {"loadnam, NULL name", [&] { return krel_loadnam(s, nullptr, &n); }},
      {"loadnam, NULL number", [&] { return krel_loadnam(s, lib.c_str(), nullptr); }},
      {"findobj, NULL type", [&] { return krel_findobj(s, nullptr, "calc", &i); }},
      {"findobj, NULL name", [&] { return krel_findobj(s, "cod", nullptr, &i); }},
      {"findobj, NULL id", [&] { return krel_findobj(s, "cod", "calc", nullptr); }},
      {"getobj, NULL type", [&] { return krel_getobj(s, nullptr, "calc", &i); }},
      {"getobj, NULL name", [&] { return krel_getobj(s, "cod", nullptr, &i); }},
      {"getobj, NULL id", [&] { return krel_getobj(s, "cod", "calc", nullptr); }},
      {"link, NULL name", [&] { return krel_link(s, nullptr, &f); }},
      {"link, NULL code", [&] { return krel_link(s, "calc", nullptr); }},
      {"rcalloc, NULL block", [&] { return krel_rcalloc(s, 1, 10, nullptr); }},
      {"omalloc, NULL block", [&] { return krel_omalloc(s, 10, nullptr); }},
      {"entries, NULL count", [&] { return krel_entries(s, nullptr, 0, nullptr); }},
      {"entries, NULL ids for 3", [&] { return krel_entries(s, nullptr, 3, &n); }},
      {"objinfo, NULL entry", [&] { return krel_objinfo(s, o.id("cod", "calc"), nullptr); }},
      {"locateobj, NULL name", [&] { return krel_locateobj(s, nullptr, buf, sizeof buf); }},
      {"locateobj, NULL buffer", [&] { return krel_locateobj(s, "calc", nullptr, sizeof buf); }},
      {"gettokenc, NULL char", [&] { return krel_gettokenc(s, nullptr); }},
      {"gettoken, NULL buffer", [&] { return krel_gettoken(s, ' ', nullptr, 8); }},
      {"gettoken, no room", [&] { return krel_gettoken(s, ' ', buf, 0); }},
      {"setlist, NULL text", [&] { return krel_setlist(s, 1, nullptr); }},
      {"list, NULL text", [&] { return krel_list(s, nullptr); }},
      {"dosalloc, NULL block", [&] { return krel_dosalloc(s, 16, nullptr); }},
      {"DO0, NULL registers", [&] { return krel_DO0(s, nullptr); }},
      {"FUNC0, NULL registers", [&] { return krel_FUNC0(s, nullptr); }},
      {"an id of another session", [&] { return krel_release(s, theirs); }},
      {"an id of another session to objinfo", [&] { return krel_objinfo(s, theirs, &e); }},
      {"the hooks installed twice", [&] { return krel_install(s, o.h.plankton, o.h.ds); }},
      {"a link inside get_sym", [&] {
         krel_result got = KREL_OK;
         o.h.ongetsym = [&](host& h) { got = krel_link(h.s, "helper", &f); };
         EXPECT_EQ(krel_link(s, "calc", &f), KREL_OK);
         o.h.ongetsym = nullptr;
         return got;
       }},
      {"a close inside get_sym", [&] {
         krel_result got = KREL_OK;
         o.h.ongetsym = [&](host& h) { got = krel_close(&h.s); };
         EXPECT_EQ(krel_release(s, o.id("cod", "calc")), KREL_OK);
         EXPECT_EQ(krel_link(s, "calc", &f), KREL_OK);
         o.h.ongetsym = nullptr;
         return got;
       }},
      {"a close while the statics run", [&] {
         krel_result got = KREL_OK;
         o.h.acts["statics"] = [&](host& h) { got = krel_close(&h.s); };
         EXPECT_EQ(krel_unloadlib(s, 1), KREL_OK);
         EXPECT_EQ(krel_loadnam(s, lib.c_str(), &n), KREL_OK);
         EXPECT_EQ(krel_link(s, "calc", &f), KREL_OK);
         o.h.acts.erase("statics");
         return got;
       }},
      {"a release inside the message callback", [&] {
         krel_result got = KREL_OK;
         std::string inside;
         o.h.ondiag = [&](host& h) {
           got = krel_release(h.s, o.id("cod", "calc"));
           inside = krel_errmsg(h.s);
         };
         EXPECT_EQ(krel_link(s, "nosuch", &f), KREL_NOTFOUND);
         o.h.ondiag = nullptr;
         EXPECT_NE(inside.find("MISUSE [runtime]:  P1='release'"), std::string::npos) << inside;
         return got;
       }},
  };
  for (const row& w : rows) {
    size_t before = o.h.said.size();
    krel_result got = w.call();
    EXPECT_EQ(got, KREL_MISUSE) << w.what;
    // its message: the call's last, or one the callback got when the
    // misused call ran inside another (inside the callback: none, it is not
    // called again)
    std::vector<std::string> said(o.h.said.begin() + long(before), o.h.said.end());
    bool told = std::string(krel_errmsg(s)).find("MISUSE [runtime]") != std::string::npos;
    for (const std::string& l : said) told = told || l.find("MISUSE [runtime]") != std::string::npos;
    EXPECT_TRUE(told || std::string(w.what).find("callback") != std::string::npos) << w.what;
    // the session works after it
    ASSERT_NE(o.h.s, nullptr) << w.what;
    EXPECT_EQ(krel_findobj(s, "cod", "calc", &i), KREL_OK) << w.what;
  }
  o.h.call("calc");
  EXPECT_EQ(o.h.count("call:calc"), 1);

  // no session at all: before open, after close
  const std::vector<std::function<krel_result()>> nosession = {
      [&] { return krel_loadnam(none, lib.c_str(), &n); },
      [&] { return krel_unloadlib(none, 1); },
      [&] { return krel_findobj(none, "cod", "calc", &i); },
      [&] { return krel_getobj(none, "cod", "calc", &i); },
      [&] { return krel_p_init(none, i); },
      [&] { return krel_p_term(none, i); },
      [&] { return krel_link(none, "calc", &f); },
      [&] { return krel_release(none, i); },
      [&] { return krel_rcalloc(none, 1, 1, &f); },
      [&] { return krel_omalloc(none, 1, &f); },
      [&] { return krel_ofree(none, f); },
      [&] { return krel_ospace(none, &sz, &sz); },
      [&] { return krel_entries(none, nullptr, 0, &n); },
      [&] { return krel_objinfo(none, i, &e); },
      [&] { return krel_locateobj(none, "calc", buf, sizeof buf); },
      [&] { return krel_gettokenc(none, &c); },
      [&] { return krel_gettoken(none, ' ', buf, sizeof buf); },
      [&] { return krel_setlist(none, 1, ""); },
      [&] { return krel_list(none, &text); },
      [&] { return krel_dosalloc(none, 16, &f); },
      [&] { return krel_dosfree(none, f); },
      [&] { return krel_ondiag(none, nullptr, nullptr); },
      [&] { return krel_install(none, 0, 0); },
      [&] { return krel_DO0(none, &r); },
      [&] { return krel_FUNC0(none, &r); },
      [&] { return krel_close(&none); },
      [&] { return krel_close(nullptr); },
      [&] { return krel_open(KREL_VERSION_NUMBER, nullptr, 8, nullptr); },
  };
  for (size_t k = 0; k < nosession.size(); k++) EXPECT_EQ(nosession[k](), KREL_MISUSE) << k;
  EXPECT_EQ(krel_mem(none, 0, 1), nullptr);

  // a copy of a handle kept after its close: every call a misuse that says
  // so, a second close too; the next open takes the handle and works
  krel_session* gone = nullptr;
  ASSERT_EQ(krel_open(KREL_VERSION_NUMBER, nullptr, 8, &gone), KREL_OK);
  krel_session* kept = gone;
  ASSERT_EQ(krel_close(&gone), KREL_OK);
  EXPECT_EQ(krel_loadnam(kept, lib.c_str(), &n), KREL_MISUSE);
  EXPECT_EQ(std::string(krel_errmsg(kept)), "MISUSE [runtime]:  P1='loadnam' P2='the session is closed'");
  EXPECT_EQ(krel_link(kept, "calc", &f), KREL_MISUSE);
  EXPECT_EQ(krel_mem(kept, 0, 1), nullptr);
  EXPECT_EQ(krel_hostctx(kept), nullptr);
  krel_session* again = kept;
  EXPECT_EQ(krel_close(&again), KREL_MISUSE);
  EXPECT_EQ(again, nullptr);
  krel_session* next = nullptr;
  ASSERT_EQ(krel_open(KREL_VERSION_NUMBER, nullptr, 8, &next), KREL_OK);
  EXPECT_EQ(krel_loadnam(next, lib.c_str(), &n), KREL_OK) << krel_errmsg(next);
  EXPECT_EQ(krel_close(&next), KREL_OK);
  EXPECT_NE(std::string(krel_errmsg(none)).find("MISUSE"), std::string::npos);
  EXPECT_EQ(krel_hostctx(none), nullptr);
}

TEST(Api, ASessionThatDidNotOpenOnlyTellsWhyAndCloses) {
  krel_session* s = nullptr;
  EXPECT_EQ(krel_open(KREL_VERSION_NUMBER + 1000000, nullptr, 8, &s), KREL_BADVERSION);
  EXPECT_EQ(s, nullptr);
  for (uint16_t kb : {uint16_t(0), uint16_t(641)}) {
    ASSERT_EQ(krel_open(KREL_VERSION_NUMBER, nullptr, kb, &s), KREL_BADARG);
    ASSERT_NE(s, nullptr);
    std::string why = krel_errmsg(s);
    EXPECT_EQ(why, "OSPACE [runtime]:  P1='" + std::to_string(kb) + "' P2='the object space takes 1 to 640 kilobytes'");
    int n = 0;
    EXPECT_EQ(krel_loadnam(s, "x", &n), KREL_MISUSE);
    EXPECT_STREQ(krel_errmsg(s), "MISUSE [runtime]:  P1='loadnam' P2='the session did not open'");
    EXPECT_EQ(krel_close(&s), KREL_OK);
  }
  EXPECT_EQ(krel_version(), KREL_VERSION_NUMBER);
  EXPECT_STREQ(krel_errstr(KREL_NOMEM), "no memory");
  EXPECT_STREQ(krel_errstr(krel_result(KREL_BADVERSION + 1)), "unknown result");
}

// The contracts 2.x broke, each with the header's promise as the assertion.
TEST(Api, EveryUseACallTakesIsGivenBack) {
  tempdir d;
  std::string lib = writelib(d, "calc", calcmod);
  krel_far code = 0;
  krel_id calc = 0;
  {
    // getobj and p_init, then p_term: the module's use is given back
    opened o(lib);
    ASSERT_EQ(krel_getobj(o.h.s, "cod", "calc", &calc), KREL_OK);
    ASSERT_EQ(krel_p_init(o.h.s, calc), KREL_OK) << krel_errmsg(o.h.s);
    EXPECT_EQ(o.info(calc).usage, 1);
    EXPECT_EQ(o.usage("obj", "calcmod"), 1);
    EXPECT_EQ(krel_p_init(o.h.s, calc), KREL_OK);  // linked already: nothing more taken
    EXPECT_EQ(o.usage("obj", "calcmod"), 1);
    EXPECT_EQ(krel_p_term(o.h.s, calc), KREL_OK);
    EXPECT_EQ(o.info(calc).usage, 0);
    EXPECT_EQ(o.usage("obj", "calcmod"), 0);
    EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
  }
  {
    // the same with release in place of p_term; releasing an entry that is
    // not loaded is no failure
    opened o(lib);
    ASSERT_EQ(krel_getobj(o.h.s, "cod", "calc", &calc), KREL_OK);
    ASSERT_EQ(krel_p_init(o.h.s, calc), KREL_OK);
    EXPECT_EQ(krel_release(o.h.s, calc), KREL_OK);
    EXPECT_EQ(krel_release(o.h.s, calc), KREL_OK);
    EXPECT_EQ(krel_release(o.h.s, o.id("cod", "helper")), KREL_OK);
    EXPECT_EQ(o.usage("obj", "calcmod"), 0);
    EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
  }
  {
    // a link twice takes one use; a release gives it back
    opened o(lib);
    ASSERT_EQ(krel_link(o.h.s, "calc", &code), KREL_OK);
    krel_far again = 0;
    ASSERT_EQ(krel_link(o.h.s, "calc", &again), KREL_OK);
    EXPECT_EQ(again, code);
    EXPECT_EQ(o.usage("obj", "calcmod"), 1);
    EXPECT_EQ(krel_release(o.h.s, o.id("cod", "calc")), KREL_OK);
    EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
  }
  {
    // a link of a procedure that is linked and running changes no count, by
    // the public link and by the link procedure alike: a release after the
    // call frees the module
    opened o(lib);
    krel_far inner = 0;
    o.h.acts["calc"] = [&](host& h) {
      EXPECT_EQ(krel_link(h.s, "calc", &inner), KREL_OK);
      h.arg = "calc";
      h.pending = host::get_sym(h.s, "_d_c_undef");
      host::xdo(h.s, 1);
      EXPECT_EQ(h.linked, KREL_OK);
      EXPECT_EQ(o.usage("cod", "calc"), 2);  // the link and the running call
      EXPECT_EQ(o.usage("obj", "calcmod"), 2);
    };
    o.h.call("calc");
    EXPECT_EQ(inner, o.h.code("calc"));
    EXPECT_EQ(o.usage("cod", "calc"), 1);
    EXPECT_EQ(o.usage("obj", "calcmod"), 1);
    EXPECT_EQ(krel_release(o.h.s, o.id("cod", "calc")), KREL_OK);
    EXPECT_EQ(o.usage("obj", "calcmod"), 0);
    EXPECT_EQ(o.info(o.id("obj", "calcmod")).p, 0u);
    EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
  }
  {
    // a link refused because the module has no code of that name takes none
    tempdir w;
    th::writelib(w / "whole", wholeentries());
    opened o(w / "whole");
    EXPECT_EQ(krel_link(o.h.s, "whole", &code), KREL_REFUSED);
    EXPECT_EQ(krel_errmsg(o.h.s),
              std::string("NOLINK [runtime]:  P1='whole' P2='its module has no code of that name'"));
    EXPECT_EQ(o.usage("obj", "whole"), 0);
    EXPECT_EQ(o.usage("cod", "whole"), 0);
    EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
  }
  {
    // code that runs is not released, with a message; after the call it is
    opened o(lib);
    krel_result inside = KREL_OK;
    o.h.acts["calc"] = [&](host& h) { inside = krel_release(h.s, o.id("cod", "calc")); };
    o.h.call("calc");
    EXPECT_EQ(inside, KREL_INUSE);
    EXPECT_EQ(lastsaid(o.h), "INUSE [runtime]:  P1='cod' P2='calc'");
    EXPECT_EQ(krel_release(o.h.s, o.id("cod", "calc")), KREL_OK);
    EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
    EXPECT_EQ(krel_close(&o.h.s), KREL_OK);
  }
}

// A host that runs for days: every procedure of a library larger than the
// object space linked, then everything released, again and again, then
// the library unloaded and registered again, again and again. The control
// records a start takes come back to the next start, so the memory the
// host lent stays what the first pass took, and with little of it to lend
// no link ever fails.
TEST(Api, ReleasingAndRelinkingForEverTakesNoMoreMemory) {
  tempdir d;
  std::vector<th::tentry> es;
  std::vector<std::string> procs;
  for (int m = 0; m < 30; m++) {
    char mod[12], a[12], b[12];
    std::snprintf(mod, sizeof mod, "MOD%02d", m);
    std::snprintf(a, sizeof a, "P%02dA", m);
    std::snprintf(b, sizeof b, "P%02dB", m);
    for (th::tentry& e : th::entries({mod, {{a, 1, 500}, {b, 1, 500}, {"EXT", 0, 0}, {"STATICS$", 2, 3}}}))
      es.push_back(e);
    procs.push_back(host::lower(a));
    procs.push_back(host::lower(b));
  }
  th::writelib(d / "big", es);
  opened o(d / "big");
  // the host keeps little memory to lend: 16 KB, ten times what one pass's records need
  krel_far hog = 0;
  uint32_t kb = 640;
  while (kb > 16 && krel_dosalloc(o.h.s, kb * 1024, &hog) != KREL_OK) kb--;
  ASSERT_EQ(krel_dosfree(o.h.s, hog), KREL_OK);
  ASSERT_EQ(krel_dosalloc(o.h.s, (kb - 16) * 1024, &hog), KREL_OK);
  long first = -1;
  int32_t firstfree = 0;
  int failed = 0, cycles = 0, grown = 0;
  for (; cycles < 60; cycles++) {
    bool pressed = false;
    for (const std::string& p : procs) {
      krel_far code = 0;
      if (krel_link(o.h.s, p.c_str(), &code) != KREL_OK) failed++;
      int32_t free = 0;
      krel_ospace(o.h.s, &free, nullptr);
      pressed |= free < 1024;
    }
    ASSERT_TRUE(cycles || pressed) << "the library should not fit the object space";
    int n = 0;
    ASSERT_EQ(krel_entries(o.h.s, nullptr, 0, &n), KREL_OK);
    std::vector<krel_id> ids(size_t(n), 0);
    ASSERT_EQ(krel_entries(o.h.s, ids.data(), n, &n), KREL_OK);
    for (krel_id id : ids) ASSERT_EQ(krel_release(o.h.s, id), KREL_OK) << krel_errmsg(o.h.s);
    int32_t free = 0;
    krel_ospace(o.h.s, &free, nullptr);
    if (first < 0) first = o.h.held(), firstfree = free;
    if (failed) break;
    grown += o.h.held() != first || free != firstfree;
  }
  EXPECT_EQ(failed, 0) << "cycle " << cycles;
  EXPECT_EQ(cycles, 60);
  EXPECT_EQ(grown, 0) << "lent " << first << " bytes after the first cycle, " << o.h.held() << " now";
  // unloaded and registered again, over and over: the same records serve
  for (int round = 0; round < 20; round++) {
    ASSERT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK) << krel_errmsg(o.h.s);
    int n = 0;
    ASSERT_EQ(krel_loadnam(o.h.s, (d / "big").c_str(), &n), KREL_OK) << krel_errmsg(o.h.s);
    krel_far code = 0;
    for (const std::string& p : {procs.front(), procs.back()})
      EXPECT_EQ(krel_link(o.h.s, p.c_str(), &code), KREL_OK) << krel_errmsg(o.h.s);
  }
  EXPECT_EQ(o.h.held(), first);
}

TEST(Api, LibrariesAreReadFromTheNameGivenOnceEachWithinTheirLimits) {
  tempdir d;
  // app.tmp is a library of its own beside an app.krl of other entries
  th::writelib(d / "app", th::entries(shopmod));
  writelib(d, "new", calcmod);
  std::filesystem::rename(d / "new.krl", d / "app.tmp");
  {
    opened o(d / "app.tmp");
    krel_far code = 0;
    EXPECT_EQ(krel_link(o.h.s, "calc", &code), KREL_OK) << krel_errmsg(o.h.s);
    krel_id i = 0;
    EXPECT_EQ(krel_findobj(o.h.s, "cod", "shop", &i), KREL_NOTFOUND);
    // the same file again: its number, no second registration
    int n = 0, before = 0, after = 0;
    EXPECT_EQ(krel_entries(o.h.s, nullptr, 0, &before), KREL_OK);
    EXPECT_EQ(krel_loadnam(o.h.s, (d / "app.tmp").c_str(), &n), KREL_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(krel_entries(o.h.s, nullptr, 0, &after), KREL_OK);
    EXPECT_EQ(after, before);
    // an 11-character module name comes back whole in 12 bytes
    char m[12];
    EXPECT_EQ(krel_locateobj(o.h.s, "calc", m, sizeof m), KREL_OK);
    EXPECT_STREQ(m, "calcmod");
  }
  std::filesystem::remove(d / "app.krl");
  {
    opened o(d / "app.tmp");
    krel_far code = 0;
    EXPECT_EQ(krel_link(o.h.s, "calc", &code), KREL_OK) << krel_errmsg(o.h.s);
  }
  {
    // the folders of a library's path only locate it: a path of any length
    // is registered whole, and its entries are loaded from that file
    std::filesystem::path deep = d.path / std::string(40, 'd') / std::string(40, 'e');
    std::filesystem::create_directories(deep);
    krtest::writefile(deep / "lib.krl", krtest::linklib());
    opened o((deep / "lib").string());
    krel_id i = 0;
    EXPECT_EQ(krel_getobj(o.h.s, "cod", "calc", &i), KREL_OK) << krel_errmsg(o.h.s);
    int n = 0;
    EXPECT_EQ(krel_loadnam(o.h.s, (deep / "lib.krl").string().c_str(), &n), KREL_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(o.h.said, std::vector<std::string>{});
  }
  {
    // a full table says its limit in words
    std::vector<th::tentry> many;
    for (int k = 0; k < 500; k++) many.push_back({"sta", "s" + std::to_string(k), "m", 1, {0}});
    th::writelib(d / "many1", many);
    for (auto& e : many) e.name[0] = 't';
    th::writelib(d / "many2", many);
    opened o(d / "many1");
    int n = 0;
    EXPECT_EQ(krel_loadnam(o.h.s, (d / "many2").c_str(), &n), KREL_NOMEM);
    EXPECT_EQ(krel_errmsg(o.h.s), "FULL [runtime]:  P1='" + (d / "many2.krl") +
                                      "' P2='the entry table holds at most 930 entries, 500 now'");
    EXPECT_EQ(o.h.said.size(), 1u);
  }
}

TEST(Api, IdsSurviveWhatReSortsTheTable) {
  tempdir d;
  opened o(writelib(d, "calc", calcmod));
  krel_id calc = o.id("cod", "calc");
  std::vector<krel_id> ids(16);
  int n = 0;
  ASSERT_EQ(krel_entries(o.h.s, ids.data(), int(ids.size()), &n), KREL_OK);
  int at = int(std::find(ids.begin(), ids.end(), calc) - ids.begin());
  // a library whose names sort first moves every index of the first
  int two = 0;
  ASSERT_EQ(krel_loadnam(o.h.s, writelib(d, "aaa", th::tmod{"AAMOD", {{"AADD", 1, 4}}}).c_str(), &two), KREL_OK);
  ASSERT_EQ(krel_entries(o.h.s, ids.data(), int(ids.size()), &n), KREL_OK);
  EXPECT_NE(ids[size_t(at)], calc);
  EXPECT_STREQ(o.info(calc).name, "calc");
  // linked by id, released by id, across the loads the start makes
  ASSERT_EQ(krel_getobj(o.h.s, "cod", "calc", &calc), KREL_OK);
  EXPECT_EQ(calc, o.id("cod", "calc"));
  EXPECT_EQ(krel_p_init(o.h.s, calc), KREL_OK) << krel_errmsg(o.h.s);
  EXPECT_EQ(krel_unloadlib(o.h.s, two), KREL_OK);
  EXPECT_EQ(o.info(calc).usage, 1);
  EXPECT_EQ(krel_release(o.h.s, calc), KREL_OK);
  // gone with its library
  EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK);
  krel_entry e{};
  EXPECT_EQ(krel_objinfo(o.h.s, calc, &e), KREL_NOTFOUND);
}

TEST(Api, TheTokenReaderReadsTheListAreaAndTheListTextFollowsUnloads) {
  tempdir d;
  std::string lib = writelib(d, "calc", calcmod);
  {
    // a list area behind the directory
    krtest::bytes b = krtest::readfile(lib + ".krl");
    std::string area = "  first \"a \\\"b\" last";
    b.insert(b.end(), area.begin(), area.end());
    krtest::put16(b, 8, uint16_t(area.size()));
    krtest::writefile(lib + ".krl", b);
  }
  opened o(lib);
  int c = 0;
  char tok[8];
  EXPECT_EQ(krel_gettokenc(o.h.s, &c), KREL_OK);
  EXPECT_EQ(c, 'f');
  EXPECT_EQ(krel_gettoken(o.h.s, ' ', tok, sizeof tok), KREL_OK);
  EXPECT_STREQ(tok, "irst");
  EXPECT_EQ(krel_gettoken(o.h.s, '"', tok, sizeof tok), KREL_OK);
  EXPECT_STREQ(tok, "a \"b");
  EXPECT_EQ(krel_gettoken(o.h.s, ' ', tok, 3), KREL_BADARG);
  EXPECT_STREQ(tok, "la");
  EXPECT_EQ(krel_gettokenc(o.h.s, &c), KREL_OK);
  EXPECT_EQ(c, -1);
  // the list text: sections in library order, renumbered when one goes
  int two = 0;
  ASSERT_EQ(krel_loadnam(o.h.s, writelib(d, "shop", shopmod).c_str(), &two), KREL_OK);
  const char* t = nullptr;
  EXPECT_EQ(krel_setlist(o.h.s, 2, "two"), KREL_OK);
  EXPECT_EQ(krel_setlist(o.h.s, 1, "one"), KREL_OK);
  EXPECT_EQ(krel_list(o.h.s, &t), KREL_OK);
  EXPECT_EQ(std::string(t), std::string("#\x01one#\x02two"));
  EXPECT_EQ(krel_unloadlib(o.h.s, 1), KREL_OK);
  EXPECT_EQ(krel_list(o.h.s, &t), KREL_OK);
  EXPECT_EQ(std::string(t), std::string("#\x01two"));
}

// Two sessions of different libraries and object spaces, used in turn on
// one thread: each links, calls and unloads without touching the other.
TEST(Api, TwoSessionsShareNothing) {
  tempdir d;
  opened a(writelib(d, "calc", calcmod), 8), b(writelib(d, "shop", shopmod), 64);
  int32_t sa = 0, sb = 0;
  EXPECT_EQ(krel_ospace(a.h.s, nullptr, &sa), KREL_OK);
  EXPECT_EQ(krel_ospace(b.h.s, nullptr, &sb), KREL_OK);
  EXPECT_EQ(sa, 8 * 1024);
  EXPECT_EQ(sb, 64 * 1024);
  a.h.call("calc");
  b.h.call("shop");
  a.h.call("calc");
  EXPECT_EQ(a.h.count("call:calc"), 2);
  EXPECT_EQ(b.h.count("call:shop"), 1);
  EXPECT_EQ(a.h.count("linked:calc"), 1);
  krel_id i = 0;
  EXPECT_EQ(krel_findobj(a.h.s, "cod", "shop", &i), KREL_NOTFOUND);
  EXPECT_EQ(krel_findobj(b.h.s, "cod", "calc", &i), KREL_NOTFOUND);
  EXPECT_EQ(a.usage("obj", "calcmod"), 1);
  EXPECT_EQ(b.usage("obj", "shopmod"), 1);
  // one goes; the other goes on
  EXPECT_EQ(krel_unloadlib(a.h.s, 1), KREL_OK);
  EXPECT_EQ(krel_close(&a.h.s), KREL_OK);
  b.h.call("shop");
  EXPECT_EQ(b.h.count("call:shop"), 2);
  EXPECT_EQ(b.h.count("linked:shop"), 1);
  EXPECT_EQ(krel_unloadlib(b.h.s, 1), KREL_OK);
}

// The same on two threads at once (make tsan runs it under ThreadSanitizer).
TEST(Api, SessionsOnTwoThreadsShareNothing) {
  tempdir d;
  std::string libs[2] = {writelib(d, "calc", calcmod), writelib(d, "shop", shopmod)};
  const char* procs[2] = {"calc", "shop"};
  std::atomic<int> good{0};
  auto work = [&](int t) {
    for (int round = 0; round < 20; round++) {
      host h;
      if (h.open(uint16_t(8 + 56 * t)) != KREL_OK) return;
      int n = 0;
      if (krel_loadnam(h.s, libs[t].c_str(), &n) != KREL_OK) return;
      h.call(procs[t]);
      h.call(procs[t]);
      krel_far big = 0;
      int32_t free = 0;
      krel_ospace(h.s, &free, nullptr);
      // more than is free: what is loaded makes room, the code goes
      if (krel_rcalloc(h.s, 1, uint16_t(free + 1), &big) != KREL_OK) return;
      krel_ofree(h.s, big);
      h.call(procs[t]);
      if (h.count(std::string("linked:") + procs[t]) != 2 || h.count(std::string("call:") + procs[t]) != 3) return;
      if (krel_unloadlib(h.s, 1) != KREL_OK || krel_close(&h.s) != KREL_OK) return;
    }
    good++;
  };
  std::thread one(work, 0), two(work, 1);
  one.join();
  two.join();
  EXPECT_EQ(good, 2);
}

}  // namespace
