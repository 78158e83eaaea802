/*
 * Calls procedures through the test host and checks the use counts in the object table along with
 * the events and registers the host records. The fixture loads one library first; a callee is
 * linked on its first call, the instruction runs again, and the running call then adds one use to
 * the procedure's and its module's entries until it returns. Handlers set with th::on run inside
 * the call, so counts read there include it, while counts read afterwards show what linking left.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "rtfixture.h"
#include "host/host.h"

namespace host = krel::host;
using th::h;

namespace {

using krtest::calcmod;
using krtest::Runtime;

struct Hooks : Runtime {
  void SetUp() override {
    Runtime::SetUp();
    lib("one", th::entries(calcmod));
  }
  // In table order, so two snapshots compare only while no library is loaded or sorted in between.
  std::vector<uint16_t> usages() {
    std::vector<uint16_t> u;
    for (int k = 0; k < krel::objl; k++) u.push_back(krel::obj[k].usage);
    return u;
  }
};

struct HookedCall : Hooks, ::testing::WithParamInterface<bool> {};

TEST_P(HookedCall, LinkRunsTheInstructionAgainThenTheCallIsCounted) {
  bool func = GetParam();
  // -1 is no count, so a handler that never ran fails the comparison below.
  std::pair<int, int> during{-1, -1};
  th::on("calc", [&](const th::args&) { during = {usage("cod", "calc"), usage("obj", "calcmod")}; });
  uint16_t ax = th::call("calc", {}, func);

  EXPECT_EQ(ax, func ? th::AX_FUNC : th::AX_DO);
  ASSERT_EQ(h.trace.size(), 2u);
  const th::step& linked = h.trace[0];
  const th::step& ran = h.trace[1];
  EXPECT_EQ(linked.ax, 0);
  // Linking leaves si one byte before the operand, back on the instruction, so it is fetched
  // again; the second step moves si past the two-byte operand.
  EXPECT_EQ(linked.si, linked.operand - 1);
  EXPECT_EQ(ran.operand, linked.operand);
  EXPECT_EQ(ran.si, ran.operand + 2);
  for (const th::step& s : h.trace) {
    EXPECT_EQ(s.ds, h.ds);
    EXPECT_EQ(s.di, th::STACKBASE + host::SE_SIZE);
    EXPECT_EQ(s.es, h.pcseg);
  }
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:calc", "xdo:statics$@calcmod", "call:calc"}));
  // linked: one use each; running: one more
  EXPECT_EQ(during, std::make_pair(2, 2));
  EXPECT_EQ(usage("cod", "calc"), 1);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
}

INSTANTIATE_TEST_SUITE_P(DoAndFunc, HookedCall, ::testing::Bool());

TEST_F(Hooks, CalleeIsTakenFromTheEntryBelowTheArguments) {
  th::pushv(th::sym("below"));
  uint16_t base = h.curtop;
  th::pushv(th::sym("calc"));
  for (int k = 0; k < 3; k++) th::pushv(th::sym("arg"));
  // The callee and three arguments at 14 bytes each make 56; "below" would be called if the callee
  // were looked for one entry too deep.
  ASSERT_EQ(h.curtop - base, 56);
  size_t got = 0;
  th::on("calc", [&](const th::args& a) { got = a.size(); });
  th::exec(3);
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:calc", "xdo:statics$@calcmod", "call:calc"}));
  EXPECT_EQ(got, 3u);
}

TEST_F(Hooks, RecursionStacksTheCountsAndUnwindsThem) {
  std::vector<std::pair<int, int>> seen;
  th::on("calc", [&](const th::args&) {
    seen.emplace_back(usage("cod", "calc"), usage("obj", "calcmod"));
    if (seen.size() < 4) th::call("calc");
  });
  th::call("calc");
  // One use from linking plus one per active level: the fourth level sees 1 + 4 = 5.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 2}, {3, 3}, {4, 4}, {5, 5}}));
  EXPECT_EQ(usage("cod", "calc"), 1);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
}

TEST_F(Hooks, HostProcedureIsCalledWithoutCounting) {
  th::call("calc");  // some entries with counts
  std::vector<uint16_t> before = usages(), during;
  th::hostproc("hostp", [&](const th::args&) { during = usages(); });
  h.log.clear();
  th::call("hostp");
  EXPECT_EQ(h.log, (std::vector<std::string>{"call:hostp"}));
  EXPECT_EQ(during, before);
  EXPECT_EQ(usages(), before);
}

TEST_F(Hooks, TableSortedDuringTheCallLowersTheCalleesRecords) {
  // Linked beforehand, so the second call only adds its use, and the handler loads the library
  // while calc's count stands at 2. The return must find the moved records: lowering at the old
  // index would leave calc at 2.
  th::call("calc");
  // a library whose entries all sort before the callee's
  th::tmod first{"AAMOD", {{"AAA", 1, 2}, {"STATICS$", 2, 2}}};
  std::string path = dir + "/two";
  th::writelib(path, th::entries(first));
  int at = th::find("cod", "calc");
  int16_t sorted = krel::tab().objsorted;
  th::on("calc", [&](const th::args&) { ASSERT_EQ(krel::loadnam(path.c_str()), 1); });
  th::call("calc");
  ASSERT_NE(krel::tab().objsorted, sorted);
  ASSERT_NE(th::find("cod", "calc"), at);  // the callee's records moved
  EXPECT_EQ(usage("cod", "calc"), 1);
  EXPECT_EQ(usage("obj", "calcmod"), 1);
  for (int k = 0; k < krel::objl; k++)
    if (krel::obj[k].file == 2) {
      EXPECT_EQ(krel::obj[k].usage, 0) << krel::obj[k].name;
    }
}

TEST_F(Hooks, CalleeThatCannotBeLinkedReachesTheHostWithoutCode) {
  uint16_t ax = th::call("nosuch");
  EXPECT_EQ(ax, th::AX_UNDEF);
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:nosuch", "undefined:nosuch"}));
  // With no code linked the instruction is not run again: one step, with si already past the
  // operand.
  ASSERT_EQ(h.trace.size(), 1u);
  EXPECT_EQ(h.trace[0].si, h.trace[0].operand + 2);
}

}  // namespace
