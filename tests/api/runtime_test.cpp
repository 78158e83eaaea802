// The public face of the run-time side in process: every failure a result
// and a message, the messages through the host's callback and never on
// standard output, start-up and shut-down as often as a host likes.
#include "krel/runtime.h"

#include "common.h"
#include "linklib.h"

namespace {

using namespace krtest;

struct said {
  std::vector<std::string> lines;
};
void keep(void* ctx, const char* code, const char* tag, const char* detail, const char* line) {
  // the parts and the whole line agree
  EXPECT_EQ(std::string(line), "\n" + std::string(code) + " " + tag + ":  " + detail);
  static_cast<said*>(ctx)->lines.push_back(line);
}

class Api : public fresh {
 protected:
  said got;
  void SetUp() override {
    fresh::SetUp();
    krel_ondiag(keep, &got);
  }
  void TearDown() override {
    krel_ondiag(nullptr, nullptr);
    fresh::TearDown();
  }
};

TEST_F(Api, FailuresAreResultsAndMessagesToTheCallback) {
  tempdir d;
  capture out;
  EXPECT_EQ(krel_c_main(nullptr, 0), 0);
  EXPECT_EQ(krel_c_main(nullptr, 641), 0);
  ASSERT_EQ(krel_c_main(nullptr, 50), 1);
  EXPECT_EQ(krel_osize(), 50 * 1024);
  EXPECT_EQ(krel_c_main(nullptr, 50), 0);  // started already
  EXPECT_EQ(krel_loadnam((d / "none").c_str()), 0);
  EXPECT_EQ(krel_link("calc"), 0u);
  EXPECT_EQ(krel_unloadlib(1), 0);
  EXPECT_EQ(krel_rcalloc(1, 60000), 0u);  // more than the object space
  EXPECT_EQ(krel_getobj("cod", "calc"), -1);
  EXPECT_EQ(out.text(), "");
  const std::vector<std::string> want = {
      "\nOSPACE [runtime]:  P1='0' P2='the object space takes 1 to 640 kilobytes'",
      "\nOSPACE [runtime]:  P1='641' P2='the object space takes 1 to 640 kilobytes'",
      "\nSTARTED [runtime]:  P1='krel_shutdown first'",
      "\nFREOPEN [loadnam]:  P1='" + (d / "none.krl") + "'",
      "\nNOLINK [runtime]:  P1='calc' P2='no cod entry of that name'",
      "\nUNLOAD [runtime]:  P1='1' P2='no such library'",
      "\nMALLOC [runtime]:  P1='rcalloc' P2='60000'",
  };
  EXPECT_EQ(got.lines, want);
  // shut down, started again; without a callback messages go to stdout
  EXPECT_EQ(krel_shutdown(), 1);
  EXPECT_EQ(krel_c_main(nullptr, 8), 1);
  krel_ondiag(nullptr, nullptr);
  capture plain;
  EXPECT_EQ(krel_loadnam((d / "none").c_str()), 0);
  EXPECT_EQ(plain.text(), "\nFREOPEN [loadnam]:  P1='" + (d / "none.krl") + "'");
  EXPECT_EQ(krel_shutdown(), 1);
}

// the folders of a library's path only locate it: a path of any length is
// registered whole, and its entries are loaded from that file
TEST_F(Api, ALibraryIsRegisteredUnderItsWholePathHoweverLong) {
  tempdir d;
  fs::path deep = d.path / std::string(40, 'd') / std::string(40, 'e');
  fs::create_directories(deep);
  writefile(deep / "lib.krl", linklib());
  capture out;
  ASSERT_EQ(krel_c_main(nullptr, 100), 1);
  EXPECT_EQ(krel_loadnam((deep / "lib").string().c_str()), 1);
  EXPECT_GE(krel_getobj("cod", "calc"), 0);
  EXPECT_EQ(krel_loadnam((deep / "lib.krl").string().c_str()), 2);
  EXPECT_EQ(got.lines, std::vector<std::string>{});
  EXPECT_EQ(krel_shutdown(), 1);
  EXPECT_EQ(out.text(), "");
}

TEST_F(Api, AStrayAccessInACallIsAMessageAndTheNextCallWorks) {
  capture out;
  ASSERT_EQ(krel_c_main(nullptr, 8), 1);
  int32_t before = krel_ototal();
  // a block address at the top of the far address space: its header lies
  // past the 1 MiB
  krel_ofree(KREL_FAR(0xFFFF, 0xFFFF));
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0].rfind("\nMEMFAULT [runtime]:  P1='ofree' P2='linear 0x", 0), 0u) << got.lines[0];
  EXPECT_NE(got.lines[0].find("outside 1 MiB"), std::string::npos) << got.lines[0];
  EXPECT_EQ(krel_ototal(), before);
  // the memory makes accesses again
  krel_far b = krel_omalloc(100);
  EXPECT_NE(b, 0u);
  EXPECT_LE(krel_ototal(), before - 100);
  krel_ofree(b);
  EXPECT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(krel_shutdown(), 1);
}

}  // namespace
