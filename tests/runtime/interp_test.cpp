/*
 * Checks how p_init starts a module and p_term shuts it down, and how release and the host's calls
 * work with both. A start fills in the module buffer: symbol records trade their code offsets for
 * far pointers to control records, code headers get their addresses, and the statics run once. A
 * shut-down takes the code out of the control records and, with the module's last use, puts the
 * offsets back. The tests follow this through usage counts, the host's log and its allocation
 * counters. A failed start must leave the buffer byte for byte as it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common.h"
#include "library/release.h"
#include "library/mtbuf.h"
#include "pcbuf.h"
#include "rtfixture.h"
#include "host/host.h"
#include "host/shutdown.h"
#include "library/unload.h"
#include "runtime/interp.h"

namespace dos = krel::dos;
namespace host = krel::host;
using dos::farptr;
using th::h;

namespace {

using krtest::calcmod;
using krtest::Runtime;

// record numbers of calcmod
constexpr int CALC = 1, HELPER = 2, EXTP = 3, DATA = 4, STATICS = 5;

struct Start : Runtime {
  std::vector<uint16_t> offs;
  void SetUp() override {
    Runtime::SetUp();
    lib("one", th::entries(calcmod));
    th::buildbuf(calcmod, &offs);
  }
  farptr buffer() { return krel::objdata(load("obj", "calcmod")); }
  // Records follow a 16-byte header and are 16 bytes each, so CALC is at 32 and STATICS at 96.
  // Record 0 takes a slot too, which is why the symbols count from 1.
  farptr rec(int k) { return dos::fpadd(buffer(), 16 + 16 * k); }
  farptr vcb(int k) { return dos::rd32(dos::fpadd(rec(k), krtest::PCVCB)); }
  std::vector<uint8_t> bytes() {
    int m = load("obj", "calcmod");
    std::vector<uint8_t> b(krel::obj[m].len);
    dos::get(b.data(), krel::objdata(m), b.size());
    return b;
  }
  // the three fields of a filled code header at x
  void filled(farptr x) {
    // Three fields are written into the 22-byte header: at 1 the offset of the code behind it, at
    // 4 the segment one paragraph (16 bytes) past the buffer's start, at 14 the host's far
    // pointer. The loop below names each remaining byte, so a write one byte off shows up.
    EXPECT_EQ(dos::rd16(dos::fpadd(x, 1)), dos::fpoff(x) + 22);
    EXPECT_EQ(dos::rd16(dos::fpadd(x, 4)), dos::fpseg(buffer()) + 1);
    EXPECT_EQ(dos::rd32(dos::fpadd(x, 14)), h.plankton);
    for (int b : {0, 3, 6, 7, 8, 9, 10, 11, 12, 13, 18, 19, 20, 21})
      EXPECT_EQ(dos::rd8(dos::fpadd(x, b)), th::HEADFILL) << "header byte " << b;
  }
};

TEST_F(Start, MainEntryStartsAndShutsDownTheModule) {
  int i = load("cod", "calcmod");
  farptr buf = buffer();
  // the code pieces lie in the main code entry's own block, which holds the
  // buffer from where the module entry's data ends
  uint16_t objlen = krel::obj[th::find("obj", "calcmod")].len;
  // Offsets in the records count as if the main code block followed the module entry directly.
  // With a module entry of 200 bytes, offset 230 is byte 30 of the code block.
  auto code = [&](int k) { return dos::fpadd(krel::obj[i].p, offs[k] - objlen); };
  uint16_t seg = dos::fpseg(buf), konst = dos::rd16(buf);
  uint32_t rec0 = dos::rd32(dos::fpadd(buf, 16 + 12));
  ASSERT_EQ(krel::p_init(i), 1);

  // The constant table's plain offset has become a full far pointer; the shut-down below turns it
  // back into the offset with a zero high word.
  EXPECT_EQ(dos::rd32(buf), dos::mkfp(seg, konst));
  EXPECT_EQ(vcb(EXTP), th::sym("extp"));
  for (int k : {CALC, HELPER, DATA, STATICS}) {
    SCOPED_TRACE(k);
    farptr vc = vcb(k);
    EXPECT_EQ(dos::rd32(dos::fpadd(vc, host::VC_VNAME)), dos::mkfp(seg, uint16_t(16 + 16 * k)));
    if (offs[k]) {
      EXPECT_EQ(th::codeof(vc), code(k));
      filled(code(k));
    } else {
      EXPECT_EQ(th::codeof(vc), dos::mkfp(seg, 0));
    }
  }
  EXPECT_EQ(dos::rd32(dos::fpadd(buf, 16 + 12)), rec0);  // record 0 is left alone
  EXPECT_EQ(h.log, (std::vector<std::string>{"xdo:statics$@calcmod"}));
  EXPECT_EQ(usage("obj", "calcmod"), 1);
  // One new control record each for CALC, HELPER, DATA and STATICS; the external uses the host's
  // own record and needs none.
  EXPECT_EQ(h.allocs, 4);

  farptr calcvc = vcb(CALC);
  ASSERT_EQ(krel::p_term(i), 1);
  EXPECT_EQ(dos::rd32(buf), konst);
  for (int k : {CALC, HELPER, STATICS}) EXPECT_EQ(vcb(k), offs[k]) << k;
  EXPECT_EQ(vcb(EXTP), 0u);
  EXPECT_EQ(vcb(DATA), 0u);  // was th::NOCODEVCB
  // the control records are kept for whoever holds them, without code
  EXPECT_EQ(h.frees, 0);
  EXPECT_EQ(dos::rd32(dos::fpadd(calcvc, host::VC_VNAME)), dos::mkfp(seg, 16 + 16 * CALC));
  EXPECT_EQ(th::codeof(calcvc), 0u);
}

TEST_F(Start, ProcedureEntryStartsWithTheStaticsEntry) {
  int c = load("cod", "calc");
  ASSERT_EQ(krel::p_init(c), 1);
  farptr p = krel::obj[c].p;
  filled(p);
  EXPECT_EQ(th::codeof(vcb(CALC)), p);
  EXPECT_EQ(th::codeof(vcb(HELPER)), 0u);  // not loaded: linked on its first call
  EXPECT_EQ(h.log, (std::vector<std::string>{"xdo:statics$@calcmod"}));
  EXPECT_EQ(farptr(krel::obj[th::find("sta", "calcmod")].p), 0u);  // run once, not kept
  // The start itself counts this one use of the module; p_init leaves the procedure's own count to
  // its caller.
  EXPECT_EQ(usage("obj", "calcmod"), 1);
}

TEST_F(Start, SecondProcedureOfAStartedModuleOnlyFillsItsHeader) {
  int c = load("cod", "calc");
  ASSERT_EQ(krel::p_init(c), 1);
  krel::obj[c].usage = 1;
  farptr calcvc = vcb(CALC), calcp = krel::obj[c].p;
  int allocs = h.allocs;
  size_t logged = h.log.size();

  int hl = load("cod", "helper");
  ASSERT_EQ(krel::p_init(hl), 1);
  // The first start made the control records for the whole module, so a second procedure needs no
  // memory and no run of the statics. The module's count stays at 1 here; linking both procedures
  // through th::call, as in the next test, gives 2.
  EXPECT_EQ(h.allocs, allocs);
  EXPECT_EQ(h.log.size(), logged);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
  filled(krel::obj[hl].p);
  EXPECT_EQ(th::codeof(vcb(HELPER)), farptr(krel::obj[hl].p));
  EXPECT_EQ(vcb(CALC), calcvc);
  EXPECT_EQ(th::codeof(calcvc), calcp);
}

TEST_F(Start, TermWhileTheModuleHasAnotherUseUnlinksOnlyThatProcedure) {
  th::call("calc");
  th::call("helper");
  ASSERT_EQ(usage("obj", "calcmod"), 2);
  farptr buf = buffer();
  uint32_t started = dos::rd32(buf);
  farptr calcvc = vcb(CALC), helpervc = vcb(HELPER);
  farptr helperp = krel::obj[th::find("cod", "helper")].p;

  // The module's count is 2 at this point, so it must stay started: helper is still called through
  // these records. Just calc's code pointer is cleared, and the buffer keeps its far pointers.
  ASSERT_EQ(krel::p_term(th::find("cod", "calc")), 1);
  EXPECT_EQ(th::codeof(calcvc), 0u);
  EXPECT_EQ(th::codeof(helpervc), helperp);
  EXPECT_EQ(vcb(CALC), calcvc);
  EXPECT_EQ(vcb(HELPER), helpervc);
  EXPECT_EQ(dos::rd32(buf), started);
}

TEST_F(Start, ReleaseShutsALinkedProcedureDownFirst) {
  th::call("calc");
  farptr calcvc = vcb(CALC);
  int c = th::find("cod", "calc");
  int m = th::find("obj", "calcmod");
  ASSERT_EQ(krel::obj[c].usage, 1);
  // The order inside the release matters: the shut-down needs the module's buffer to find calc's
  // control record, so the module's own block can go only afterwards, when its count drops from 1
  // to 0.
  ASSERT_EQ(krel::release(c), 1);
  EXPECT_EQ(farptr(krel::obj[c].p), 0u);
  EXPECT_EQ(krel::obj[c].usage, 0);
  EXPECT_EQ(th::codeof(calcvc), 0u);  // unlinked by the shut-down
  EXPECT_EQ(krel::obj[m].usage, 0);
  EXPECT_EQ(farptr(krel::obj[m].p), 0u);  // the module's last use went with it
  EXPECT_EQ(h.frees, 0);
}

TEST_F(Start, RunningCodeIsNotReleased) {
  int relcode = -1, relmod = -1;
  farptr pduring = 0;
  th::on("calc", [&](const th::args&) {
    int c = th::find("cod", "calc");
    // While calc runs its count is 2, one for the link and one for the run, so both ways of
    // releasing must refuse. Freeing the block here would take away code that is still in use.
    relcode = krel::mbuf(5, c);
    relmod = krel::release(th::find("obj", "calcmod"));
    pduring = krel::obj[c].p;
  });
  th::call("calc");
  EXPECT_EQ(relcode, 0);
  EXPECT_EQ(relmod, 0);
  EXPECT_NE(pduring, 0u);
  EXPECT_NE(farptr(krel::obj[th::find("obj", "calcmod")].p), 0u);
  EXPECT_EQ(usage("cod", "calc"), 1);
}

TEST_F(Start, AModuleIsNotReleasedWhileItsStaticsRun) {
  int relmod = -1;
  farptr pduring = 0;
  th::on("statics$@calcmod", [&](const th::args&) {
    int m = th::find("obj", "calcmod");
    // A release gives 1 on success, so the sum is 0 only if both were refused.
    relmod = krel::release(m) + krel::release(th::find("sta", "calcmod"));
    pduring = krel::obj[m].p;
  });
  th::call("calc");
  EXPECT_EQ(relmod, 0);
  EXPECT_NE(pduring, 0u);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
  EXPECT_EQ(usage("cod", "calc"), 1);
}

TEST_F(Runtime, StaticsCallingTheirOwnModuleDoNotStartItAgain) {
  th::tmod nest{"NEST", {{"RUN", 1, 4}, {"INIT", 1, 4}, {"STATICS$", 2, 3}}};
  lib("nest", th::entries(nest));
  int runs = 0;
  th::on("statics$@nest", [&](const th::args&) {
    // Just the first run makes the nested call. If that call started the statics again, runs would
    // reach 2 and fail the check instead of recursing without end.
    if (++runs == 1) th::call("init");
  });
  th::call("run");

  EXPECT_EQ(runs, 1);
  EXPECT_EQ(h.allocs, 3);  // one control record per defined symbol, made once
  // init is linked and called while run is still being linked, so both of its lines come before
  // the call of run.
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:run", "xdo:statics$@nest", "link:init",
                                             "call:init", "call:run"}));
  int m = th::find("obj", "nest");
  EXPECT_EQ(krel::obj[m].stat & krel::OBJ_STARTING, 0);
  EXPECT_EQ(krel::obj[m].usage, 2);  // two procedures linked
  farptr buf = krel::objdata(m);
  for (const char* name : {"run", "init"}) {
    // Record numbers follow the order of the symbols in nest: RUN is 1, INIT is 2.
    int k = std::string(name) == "run" ? 1 : 2;
    farptr vc = dos::rd32(dos::fpadd(buf, 16 + 16 * k + krtest::PCVCB));
    EXPECT_EQ(th::codeof(vc), farptr(krel::obj[th::find("cod", name)].p)) << name;
  }
}

TEST_F(Start, StaticsThatSortTheTableStillCountOnTheModule) {
  th::tmod first{"AAMOD", {{"AAA", 1, 2}}};
  std::string path = dir + "/two";
  th::writelib(path, th::entries(first));
  th::on("statics$@calcmod", [&](const th::args&) { ASSERT_EQ(krel::loadnam(path.c_str()), 1); });
  int c = load("cod", "calc");
  int m = th::find("obj", "calcmod");
  ASSERT_EQ(krel::p_init(c), 1);
  // AAMOD sorts before CALCMOD, so the index taken before the start now names another record. A
  // count or flag written through it would land on the wrong entry, which the loop below looks for
  // in the rest of the table.
  ASSERT_NE(th::find("obj", "calcmod"), m);  // the module's record moved
  m = th::find("obj", "calcmod");
  EXPECT_EQ(krel::obj[m].usage, 1);
  EXPECT_EQ(krel::obj[m].stat & krel::OBJ_STARTING, 0);
  for (int k = 0; k < krel::objl; k++) {
    if (k == m) continue;
    EXPECT_EQ(krel::obj[k].usage, 0) << krel::obj[k].name;
    EXPECT_EQ(krel::obj[k].stat & krel::OBJ_STARTING, 0) << krel::obj[k].name;
  }
  filled(krel::obj[th::find("cod", "calc")].p);
}

TEST_F(Runtime, ShutDownWithoutItsModuleIsRefused) {
  std::vector<th::tentry> es = th::entries(calcmod);
  // The first entry is the module's own "obj" entry. Without it p_term cannot reach the records to
  // unlink, so the release has to stop and keep both the code and its count.
  es.erase(es.begin());
  lib("one", es);
  int c = th::find("cod", "calc");
  krel::obj[c].usage = 1;  // as if linked
  krtest::capture out;
  EXPECT_EQ(krel::mbuf(5, c), 0);
  EXPECT_EQ(out.text(), "\nNOOBJ [mtbuf, rel]:  P1='calcmod'\nNOOBJ [interp, p_term]:  P1='calcmod'"
                        "\nPTERM [mtbuf,rel]:  ERROR");
  EXPECT_EQ(krel::obj[c].usage, 1);
}

TEST_F(Runtime, MainEntryMustBeLoadedAndMayHaveNoSymbols) {
  // a module without symbols: its constant table starts right after the header
  std::vector<uint8_t> b(32, 0x11);
  std::fill(b.begin(), b.begin() + 16, 0);
  b[0] = 16;
  b[12] = 32;
  lib("empty", {{"obj", "empty", "empty", 0, b}, {"cod", "empty", "empty", 0, {}}});
  load("obj", "empty");
  int i = th::find("cod", "empty");
  {
    krtest::capture out;
    EXPECT_EQ(krel::p_init(i), 0);
    EXPECT_EQ(out.text(), "\nLOAD [interp, p_init]:  P1='empty'");
  }
  i = load("cod", "empty");
  EXPECT_EQ(krel::p_init(i), 1);
  farptr buf = krel::objdata(th::find("obj", "empty"));
  EXPECT_EQ(dos::rd32(buf), dos::mkfp(dos::fpseg(buf), 16));
}

TEST_F(Runtime, ShutDownTakesTheModulesCodeFromTheHostsRecordsToo) {
  th::tmod ext{"EXTM", {{"EXTC", 0, 4}, {"RUN", 1, 4}}};
  std::vector<uint16_t> offs;
  th::buildbuf(ext, &offs);
  lib("ext", th::entries(ext));
  load("obj", "extm");
  int i = load("cod", "extm");
  ASSERT_EQ(krel::p_init(i), 1);
  farptr hostrec = th::sym("extc");
  ASSERT_NE(th::codeof(hostrec), 0u);  // the external's code header was filled for it
  krel::obj[th::find("obj", "extm")].usage = 1;  // as the host counts the link
  // EXTC is external, yet its code lies in this module's block, so the host's own record points
  // into it. The shut-down must clear that pointer too, or the host would go on calling into a
  // block that can now be released.
  ASSERT_EQ(krel::p_term(i), 1);
  EXPECT_EQ(th::codeof(hostrec), 0u);
  farptr buf = krel::objdata(th::find("obj", "extm"));
  EXPECT_EQ(dos::rd32(dos::fpadd(buf, 16 + 16 * 1 + 12)), offs[1]);
  EXPECT_EQ(dos::rd32(dos::fpadd(buf, 16 + 16 * 2 + 12)), offs[2]);
}

// A start that cannot be completed reports it and leaves the module as it was.
struct failure {
  const char* what;
  bool withobj, withsta;
  // Number of the allocation that fails, counted from 1; 0 lets them all succeed.
  int failat;
  const char* message;
};

void PrintTo(const failure& f, std::ostream* os) { *os << f.what; }

struct StartFails : Runtime, ::testing::WithParamInterface<failure> {};

TEST_P(StartFails, ReportsAndLeavesTheModuleUnstarted) {
  const failure& f = GetParam();
  std::vector<th::tentry> es = th::entries(calcmod, f.withsta);
  if (!f.withobj) es.erase(es.begin());
  lib("one", es);
  int c = th::find("cod", "calc");
  if (f.withobj) c = load("cod", "calc");
  int m = th::find("obj", "calcmod");
  std::vector<uint8_t> before;
  if (m >= 0) {
    before.resize(krel::obj[m].len);
    dos::get(before.data(), krel::objdata(m), before.size());
  }
  h.failat = f.failat;

  krtest::capture out;
  EXPECT_EQ(krel::p_init(c), 0);
  EXPECT_EQ(out.text(), f.message);
  EXPECT_TRUE(h.log.empty());
  // With failat 2 the record for CALC is made and the one for HELPER fails, so the first has to be
  // given back before p_init returns.
  EXPECT_EQ(h.allocs, h.frees);
  if (m < 0) return;
  std::vector<uint8_t> after(before.size());
  dos::get(after.data(), krel::objdata(m), after.size());
  EXPECT_EQ(after, before);
  EXPECT_EQ(krel::obj[m].usage, 0);
  EXPECT_EQ(krel::obj[m].stat & krel::OBJ_STARTING, 0);

  if (!f.failat) return;
  h.failat = 0;  // with memory the same module starts normally
  EXPECT_EQ(krel::p_init(c), 1);
  EXPECT_EQ(krel::obj[m].usage, 1);
  EXPECT_EQ(h.log, (std::vector<std::string>{"xdo:statics$@calcmod"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFails,
    ::testing::Values(
        failure{"module missing", false, true, 0, "\nNOOBJ [interp, p_init]:  P1='calcmod'"},
        failure{"statics entry missing", true, false, 0, "\nNOSTA [interp, p_init]:  P1='calcmod'"},
        failure{"no control record", true, true, 2, "\nMALLOC [interp, p_init]:  P1='HELPER'"}),
    [](const auto& tc) {
      std::string n = tc.param.what;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

}  // namespace

namespace {

// A module with two statics blocks, STATICS$ and INIT, stored as the scan
// stores it: STATICS$ in the "sta" entry, INIT in a "cod" entry of its own.
// A start through a procedure runs each block from its own entry and counts
// one use of the module; the unload after it goes through.
TEST_F(Runtime, EachStaticsBlockRunsFromItsOwnEntryAndTheStartCountsOnce) {
  // Symbol numbers start at 1: CALC 1, STATICS$ 2, INIT 3. The loop below turns the statics entry
  // of symbol 3 into a "cod" entry but keeps its number, so it still belongs to record 3.
  th::tmod duo{"DUO", {{"CALC", 1, 4}, {"STATICS$", 2, 3}, {"INIT", 2, 5}}};
  std::vector<th::tentry> es = th::entries(duo);
  for (th::tentry& e : es)
    if (e.type == "sta" && e.symidx == 3) e = {"cod", "init", "duo", 3, e.data};
  lib("duo", es);
  std::map<std::string, farptr> ran;  // each block's code as its record held it while it ran
  // The actions run after this loop has ended, so key is captured by value; a reference to the
  // loop variable would dangle by then.
  for (const char* key : {"statics$@duo", "init"})
    th::on(key, [&, key](const th::args&) {
      int m = th::find("obj", "duo");
      int k = std::string(key) == "init" ? 3 : 2;
      farptr vc = dos::rd32(dos::fpadd(krel::objdata(m), 16 + 16 * k + krtest::PCVCB));
      ran[key] = th::codeof(vc);
      int holder = std::string(key) == "init" ? th::find("cod", "init") : th::find("sta", "duo");
      EXPECT_EQ(ran[key], farptr(krel::obj[holder].p)) << key;
    });
  th::call("calc");
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_NE(ran["init"], ran["statics$@duo"]);
  EXPECT_EQ(usage("obj", "duo"), 1);  // one start, one linked procedure
  EXPECT_EQ(usage("cod", "calc"), 1);
  EXPECT_EQ(farptr(krel::obj[th::find("cod", "init")].p), 0u);  // run once, not kept
  EXPECT_NE(krel::unloadlib(1), 0);
}

}  // namespace
