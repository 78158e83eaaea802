// The run-time side's promises under damaged entries, released code,
// modules stored whole, same-named entries of several libraries and counts
// at their limits. Every case runs through the test host; in the checked
// memory a write outside an entry's block stops the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "library/release.h"
#include "library/mtbuf.h"
#include "library/unload.h"
#include "pcbuf.h"
#include "rtfixture.h"
#include "host/host.h"
#include "runtime/interp.h"
#include "host/track.h"
#include "support/clib.h"
#include "support/omalloc.h"

namespace dos = krel::dos;
namespace host = krel::host;
using dos::farptr;
using th::h;

namespace {

// the entry of that type whose data block is p, or -1
int objat(const char* type, krel::dos::farptr p) {
  // p is tested first because unloaded entries hold a null block, and a null p would match the
  // first of them. The block's address tells entries apart where names repeat across libraries or
  // a sort has moved the indexes.
  for (int k = 0; p && k < krel::objl; k++)
    if (krel::obj[k].p == p && krel::istype(k, type)) return k;
  return -1;
}

using krtest::calcmod;
using krtest::Runtime;

constexpr int CALC = 1, HELPER = 2;

std::string name(const std::string& s) {
  std::string n = s;
  for (char& c : n)
    if (c == ' ') c = '_';
  return n;
}

// Copies an entry's data so that it can be compared before and after a start. A module's data is
// reached through objdata, that of other entries straight through p; the entry must be loaded.
std::vector<uint8_t> bytesof(int i) {
  std::vector<uint8_t> b(krel::obj[i].len);
  dos::get(b.data(), krel::istype(i, "obj") ? krel::objdata(i) : farptr(krel::obj[i].p), b.size());
  return b;
}

using krtest::put16;

// Reads the far pointer in symbol record k of module m. Records are 16 bytes each behind a 16-byte
// header, with number 0 in front, so HELPER's record is at 48. After a start the pointer leads to
// the symbol's control record.
farptr vcbof(int m, int k) {
  return dos::rd32(dos::fpadd(krel::objdata(m), 16 + 16 * k + krtest::PCVCB));
}

// ---- entries too short for what a start writes, headers that lie ----

struct damage {
  const char* what;
  const char* start;  // the entry p_init is called for: "cod" of this name
  void (*spoil)(std::vector<th::tentry>& es);
  const char* code;  // the message code expected
  const char* p1;    // its first parameter
};

// Returns a reference so that a case changes the entry in place. A type and name that match
// nothing stop the run at once instead of testing an undamaged module.
th::tentry& entry(std::vector<th::tentry>& es, const char* type, const char* nm) {
  for (th::tentry& e : es)
    if (e.type == type && e.name == nm) return e;
  std::abort();
}

// Code lengths are measured against the 22-byte header, so 4 and 21 bytes are both too short. Code
// offsets of a module stored whole must land behind the module entry, inside the main code entry,
// with room left for a whole header.
const damage damages[] = {
    {"procedure of four bytes", "calc",
     [](std::vector<th::tentry>& es) { entry(es, "cod", "calc").data.resize(4); }, "SHORTCOD",
     "calc"},
    {"procedure one byte short of its header", "helper",
     [](std::vector<th::tentry>& es) { entry(es, "cod", "helper").data.resize(21); }, "SHORTCOD",
     "helper"},
    {"statics block of four bytes", "calc",
     [](std::vector<th::tentry>& es) { entry(es, "sta", "calcmod").data.resize(4); }, "SHORTCOD",
     "calcmod"},
    {"constant table past the module entry", "calcmod",
     [](std::vector<th::tentry>& es) {
       auto& d = entry(es, "obj", "calcmod").data;
       d.resize(32);
       put16(d, 0, 0x100);
     },
     "BADOBJ", "calcmod"},
    {"constant table inside the header", "calcmod",
     [](std::vector<th::tentry>& es) { put16(entry(es, "obj", "calcmod").data, 0, 8); }, "BADOBJ",
     "calcmod"},
    {"code offset past the main entry", "calcmod",
     [](std::vector<th::tentry>& es) {
       put16(entry(es, "obj", "calcmod").data, 16 + 16 * CALC + 12, 0xF000);
     },
     "BADOBJ", "calcmod"},
    {"code header running off the main entry", "calcmod",
     [](std::vector<th::tentry>& es) {
       // Offsets run on from the module entry into the main entry, so end is the sum of both
       // lengths. Starting 10 bytes before it, the 22-byte header would run 12 bytes past the
       // block.
       auto& o = entry(es, "obj", "calcmod").data;
       size_t end = o.size() + entry(es, "cod", "calcmod").data.size();
       put16(o, 16 + 16 * HELPER + 12, uint16_t(end - 10));
     },
     "BADOBJ", "calcmod"},
    {"code offset inside the module entry", "calcmod",
     [](std::vector<th::tentry>& es) { put16(entry(es, "obj", "calcmod").data, 16 + 16 * CALC + 12, 20); },
     "BADOBJ", "calcmod"},
    {"procedure number past the symbol table", "calc",
     [](std::vector<th::tentry>& es) { entry(es, "cod", "calc").symidx = 9; }, "NOSYM", "calc"},
};

void PrintTo(const damage& d, std::ostream* os) { *os << d.what; }

struct Damaged : Runtime, ::testing::WithParamInterface<damage> {};

TEST_P(Damaged, StartIsRefusedAndNothingIsWritten) {
  const damage& d = GetParam();
  std::vector<th::tentry> es = th::entries(calcmod);
  d.spoil(es);
  lib("one", es);
  int j = load("cod", d.start);
  int m = load("obj", "calcmod");
  int s = load("sta", "calcmod");
  ASSERT_TRUE(j >= 0 && m >= 0 && s >= 0);
  std::vector<uint8_t> ej = bytesof(j), em = bytesof(m), es2 = bytesof(s);

  krtest::capture out;
  EXPECT_EQ(krel::p_init(j), 0);
  std::string text = out.text();
  // A backward search from position 0 can match only at the start, so this is a prefix test. The
  // lengths in P2 are checked by the two tests further down.
  EXPECT_EQ(text.rfind(std::string("\n") + d.code + " [interp, p_init]:  P1='" + d.p1 + "'", 0), 0u)
      << text;
  // The refusal has to leave no trace in the entries: a header or record already filled in would
  // carry wrong addresses into the next try.
  EXPECT_EQ(bytesof(j), ej);
  EXPECT_EQ(bytesof(m), em);
  EXPECT_EQ(bytesof(s), es2);
  EXPECT_TRUE(h.log.empty());
  EXPECT_EQ(h.allocs, h.frees);
  EXPECT_EQ(krel::obj[m].usage, 0);
  EXPECT_EQ(krel::obj[m].stat & krel::OBJ_STARTING, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Damaged, ::testing::ValuesIn(damages),
                         [](const auto& tc) { return name(tc.param.what); });

TEST_F(Runtime, ShortEntryMessageNamesItsLength) {
  std::vector<th::tentry> es = th::entries(calcmod);
  entry(es, "cod", "calc").data.resize(4);
  lib("one", es);
  int j = load("cod", "calc");
  krtest::capture out;
  EXPECT_EQ(krel::p_init(j), 0);
  EXPECT_EQ(out.text(), "\nSHORTCOD [interp, p_init]:  P1='calc' P2='len 4 header 22'");
}

TEST_F(Runtime, DamagedHeaderMessageNamesOffsetAndLength) {
  std::vector<th::tentry> es = th::entries(calcmod);
  auto& d = entry(es, "obj", "calcmod").data;
  d.resize(32);
  put16(d, 0, 0x100);
  lib("one", es);
  int j = load("cod", "calcmod");
  krtest::capture out;
  EXPECT_EQ(krel::p_init(j), 0);
  EXPECT_EQ(out.text(), "\nBADOBJ [interp, p_init]:  P1='calcmod' P2='konst 256 len 32'");
}

// ---- released code is linked again before it runs ----

// the general heap refuses every allocation while the watched block is loaded
farptr watched;
// Succeeds again as soon as no entry holds the watched block, so rmalloc must get that very block
// released to obtain memory. watched has to be set to a loaded block first: with null, an unloaded
// entry would match and the request would be refused.
void* tight(size_t n) {
  for (int k = 0; k < krel::objl; k++)
    if (krel::obj[k].p == watched) return nullptr;
  return std::malloc(n);
}

struct releaseway {
  const char* what;
  void (*run)(const std::string& dir);
  std::vector<std::string> after;  // the host's log of the next call
};

// In the first two ways the library stays registered, so the next call links from it. calc was the
// module's one use, so the module was shut down too and its statics run again. After the unload
// the link finds nothing.
const releaseway ways[] = {
    {"release",
     [](const std::string&) { EXPECT_EQ(krel::release(th::find("cod", "calc")), 1); },
     {"link:calc", "xdo:statics$@calcmod", "call:calc"}},
    {"memory pressure",
     [](const std::string&) {
       // The watch must be set before the heap is swapped, and the swap ends right after the one
       // request so that no later allocation is refused.
       watched = krel::obj[th::find("cod", "calc")].p;
       krel::setheap({tight, std::free});
       void* b = krel::rmalloc(64);
       krel::setheap({nullptr, nullptr});
       EXPECT_NE(b, nullptr);
       krel::_xfree(b);
     },
     {"link:calc", "xdo:statics$@calcmod", "call:calc"}},
    {"unloading the library",
     [](const std::string&) { EXPECT_EQ(krel::unloadlib(1), 1); },
     {"link:calc", "undefined:calc"}},
};

void PrintTo(const releaseway& w, std::ostream* os) { *os << w.what; }

struct Released : Runtime, ::testing::WithParamInterface<releaseway> {};

TEST_P(Released, HostsRecordLosesTheCodeAndTheNextCallLinksAgain) {
  const releaseway& w = GetParam();
  lib("one", th::entries(calcmod));
  th::call("calc");
  farptr rec = th::sym("calc");
  farptr code = th::codeof(rec);
  ASSERT_NE(code, 0u);
  int m = th::find("obj", "calcmod");
  // Both records are looked up while the module is loaded, because its buffer goes with the
  // release. The control records outlive it, and a code pointer left in either would let the host
  // enter released memory without linking first.
  farptr own = vcbof(m, CALC);

  w.run(dir);
  EXPECT_EQ(th::codeof(rec), 0u);  // the host's record
  EXPECT_EQ(th::codeof(own), 0u);  // the module's own
  h.log.clear();
  th::call("calc");
  EXPECT_EQ(h.log, w.after);
}

INSTANTIATE_TEST_SUITE_P(Ways, Released, ::testing::ValuesIn(ways),
                         [](const auto& tc) { return name(tc.param.what); });

TEST_F(Runtime, ReleasedModuleTakesTheCodeFromEveryRecordThatHeldIt) {
  // a module stored whole, started through its main entry: its records and
  // the host's records of its externals point into the main entry's block
  th::tmod ext{"EXTM", {{"EXTC", 0, 4}, {"RUN", 1, 4}}};
  std::vector<th::tentry> es = th::entries(ext);
  // Keeps the "obj" entry and the main "cod" entry. RUN then has no entry of its own and is called
  // below through the module's control record instead of by name.
  es.resize(2);
  lib("ext", es);
  int i = load("cod", "extm");
  ASSERT_EQ(krel::p_init(i), 1);
  krel::obj[i].usage = 1;
  krel::obj[th::find("obj", "extm")].usage = 1;
  farptr hostrec = th::sym("extc");
  farptr run = vcbof(th::find("obj", "extm"), 2);
  th::pushv(run);
  th::exec(0);  // the hook sees the module's record and its code
  ASSERT_NE(th::codeof(hostrec), 0u);
  ASSERT_EQ(krel::release(th::find("obj", "extm")), 1);
  EXPECT_EQ(th::codeof(hostrec), 0u);
  EXPECT_EQ(th::codeof(run), 0u);
}

// ---- a module stored whole counts its procedures on its main entry ----

TEST_F(Runtime, CallOfAProcedureOfAModuleStoredWholeIsCountedOnItsBlock) {
  std::vector<th::tentry> es = th::entries(calcmod);
  es.resize(2);  // "obj" and the main "cod" entry
  lib("whole", es);
  int i = load("cod", "calcmod");
  ASSERT_EQ(krel::p_init(i), 1);
  krel::obj[i].usage = 1;  // linked, as the host marks it
  int m = th::find("obj", "calcmod");
  farptr helper = vcbof(m, HELPER);
  farptr mainp = krel::obj[i].p;
  // The -1 marks an action that never ran, which could not otherwise be told from a refusal's 0.
  int rel = -1, relmod = -1, pres = -1;
  std::pair<int, int> during{-1, -1};
  th::on("helper", [&](const th::args&) {
    int c = th::find("cod", "calcmod");
    during = {krel::obj[c].usage, krel::obj[th::find("obj", "calcmod")].usage};
    rel = krel::release(c);
    relmod = krel::release(th::find("obj", "calcmod"));
    // helper has no entry of its own, so its code is held by the count on the main entry, 2 while
    // it runs. The request under pressure must fail rather than release that block.
    watched = mainp;
    krel::setheap({tight, std::free});
    void* b = krel::rmalloc(64);
    krel::setheap({nullptr, nullptr});
    pres = b != nullptr;
  });
  th::pushv(helper);
  th::exec(0);
  EXPECT_EQ(h.log, (std::vector<std::string>{"xdo:statics$@calcmod", "call:helper"}));
  EXPECT_EQ(during, std::make_pair(2, 2));
  EXPECT_EQ(rel, 0);
  EXPECT_EQ(relmod, 0);
  EXPECT_EQ(pres, 0);  // nothing could be released: the code was running
  EXPECT_EQ(farptr(krel::obj[th::find("cod", "calcmod")].p), mainp);
  EXPECT_EQ(usage("cod", "calcmod"), 1);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
}

// ---- same-named entries of another library ----

TEST_F(Runtime, StaticsRegisteringTheSameModuleAgainStartTheRightOne) {
  lib("one", th::entries(calcmod));
  std::string two = dir + "/two";
  th::writelib(two, th::entries(calcmod));
  th::on("statics$@calcmod", [&](const th::args&) { ASSERT_EQ(krel::loadnam(two.c_str()), 1); });
  int c = load("cod", "calc");
  farptr cp = krel::obj[c].p;
  farptr mp = krel::obj[th::find("obj", "calcmod")].p;
  ASSERT_EQ(krel::p_init(c), 1);
  ASSERT_EQ(krel::libs().objfl, 2);
  for (int k = 0; k < krel::objl; k++) {
    SCOPED_TRACE(std::string(krel::obj[k].type) + " " + krel::obj[k].name);
    EXPECT_EQ(krel::obj[k].stat & krel::OBJ_STARTING, 0);
    bool started = krel::obj[k].p == mp;
    EXPECT_EQ(krel::obj[k].usage, started ? 1 : 0);
  }
  int m = objat("obj", mp);
  ASSERT_GE(m, 0);
  EXPECT_EQ(krel::obj[m].file, 1);
  EXPECT_EQ(th::codeof(vcbof(m, CALC)), cp);
  // another procedure of the started module only gets its header filled
  krel::obj[objat("cod", cp)].usage = 1;
  h.acts.erase("statics$@calcmod");
  int hl = -1;
  for (int k = 0; k < krel::objl; k++)
    if (krel::istype(k, "cod") && std::string(krel::obj[k].name) == "helper" &&
        krel::obj[k].file == 1)
      hl = k;
  ASSERT_GE(hl, 0);
  ASSERT_EQ(krel::loadobjt(hl), 1);
  farptr hp = krel::obj[hl].p;
  ASSERT_EQ(krel::p_init(hl), 1);
  m = objat("obj", mp);
  EXPECT_EQ(th::codeof(vcbof(m, HELPER)), hp);
  EXPECT_EQ(dos::rd16(dos::fpadd(hp, 4)), dos::fpseg(krel::objdata(m)) + 1);
}

TEST_F(Runtime, FailedStartIsUndoneWhateverTheStaticsDid) {
  lib("one", th::entries(calcmod));
  int c = load("cod", "calc");
  int m = th::find("obj", "calcmod");
  std::vector<uint8_t> before = bytesof(m);
  farptr mp = krel::obj[m].p;
  // statics that give the entry's block back, as a host that drops it
  th::on("statics$@calcmod", [&](const th::args&) {
    // The statics run in the middle of the start and can take calc's block away, so p_init has to
    // look for it again after they return. The module's records are already filled in by then and
    // must all be put back.
    int k = th::find("cod", "calc");
    krel::ofree(krel::obj[k].p);
    krel::obj[k].p = 0;
  });
  {
    krtest::capture out;
    EXPECT_EQ(krel::p_init(c), 0);
    EXPECT_EQ(out.text(), "\nLOAD [interp, p_init]:  P1='calc'");
  }
  m = objat("obj", mp);
  ASSERT_GE(m, 0);
  EXPECT_EQ(bytesof(m), before);
  EXPECT_EQ(krel::obj[m].usage, 0);
  EXPECT_EQ(krel::obj[m].stat & krel::OBJ_STARTING, 0);
  // unstarted: a later start runs the statics again and links
  h.acts.erase("statics$@calcmod");
  h.log.clear();
  c = load("cod", "calc");
  EXPECT_EQ(krel::p_init(c), 1);
  EXPECT_EQ(h.log, (std::vector<std::string>{"xdo:statics$@calcmod"}));
  EXPECT_EQ(krel::obj[objat("obj", mp)].usage, 1);
}

TEST_F(Runtime, CountsAreLoweredOnTheRaisedRecordsWhenTheCalleeLoadsTheSameNames) {
  lib("one", th::entries(calcmod));
  th::call("calc");
  std::string two = dir + "/two";
  th::writelib(two, th::entries(calcmod));
  th::on("calc", [&](const th::args&) { ASSERT_EQ(krel::loadnam(two.c_str()), 1); });
  th::call("calc");
  ASSERT_EQ(krel::libs().objfl, 2);
  for (int k = 0; k < krel::objl; k++) {
    SCOPED_TRACE(std::string(krel::obj[k].type) + " " + krel::obj[k].name);
    std::string n = krel::obj[k].name;
    bool linked = krel::obj[k].file == 1 && (n == "calc" || krel::istype(k, "obj"));
    EXPECT_EQ(krel::obj[k].usage, linked ? 1 : 0);
  }
}

// ---- counts at their limits ----

TEST_F(Runtime, CountNeverWrapsAndTheAttemptIsReportedOnce) {
  lib("one", th::entries(calcmod));
  th::call("calc");
  int c = th::find("cod", "calc");
  krel::obj[c].usage = krel::USAGEMAX;  // a host that does not count its links
  std::string text;
  {
    krtest::capture out;
    // 65535 is the top of a 16-bit count, and one more would wrap to 0 and make running code look
    // idle. The raise is skipped, and the matching lowering must be skipped too, or the two calls
    // would leave 65533.
    th::call("calc");
    th::call("calc");
    text = out.text();
  }
  EXPECT_EQ(text, "\nUSAGE [track, usage]:  P1='cod' P2='calc' P3='65535'");
  EXPECT_EQ(usage("cod", "calc"), krel::USAGEMAX);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
}

TEST_F(Runtime, CountNeverGoesBelowZero) {
  lib("one", th::entries(calcmod));
  th::call("calc");
  int m = th::find("obj", "calcmod");
  krel::obj[m].usage = 0;  // a host that does not count the module's links
  krtest::capture out;
  // Releasing calc takes one use from its module. From 0 that would wrap to 65535 and make an idle
  // module look busy; instead the count stays at 0, the attempt is reported, and the release still
  // succeeds.
  EXPECT_EQ(krel::release(th::find("cod", "calc")), 1);
  EXPECT_EQ(out.text(), "\nUSAGE [track, usage]:  P1='obj' P2='calcmod' P3='0'");
  EXPECT_EQ(krel::obj[th::find("obj", "calcmod")].usage, 0);
}

}  // namespace
