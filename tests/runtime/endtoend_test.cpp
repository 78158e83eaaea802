// Both sides in one run: the librarian builds a library from an object
// module, and the test host loads, links, runs, releases and unloads its
// procedures from that file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "library/release.h"
#include "library/unload.h"
#include "mkobj/mkobj.h"
#include "rtfixture.h"
#include "support/clib.h"

using th::h;

namespace {

using krtest::calcmod;
using krtest::Runtime;

// a main procedure, two procedures (one of them recursive), a function
// without entries of its own, a four-byte procedure, an expression and statics
const char* const shopdesc = R"(
module shop
seg SHOP     00*22 01 02 03 FF
seg WALK     00*22 11 12 13 14 FF
seg SUM      00*22 21 22 FF
seg TINY     31 32 33 FF
seg STATICS  00*22 41 FF
expr 51 52 53 FF
sym SHOP$MOD 1
sym SHOP     1 seg 1
sym WALK     1 seg 2
sym SUM      1 seg 3
sym TINY     1 seg 4
sym $1       1 expr
sym PRINTF   0
sym STATICS$ 2 seg 5
const num 2.5 5 2
const str EUR
)";

// the general heap is full while the watched entry's block is loaded
krel::dos::farptr watched;
void* full(size_t n) {
  for (int k = 0; k < krel::objl; k++)
    if (krel::obj[k].p == watched) return nullptr;
  return std::malloc(n);
}

struct EndToEnd : Runtime {
  std::string libpath;
  void SetUp() override {
    Runtime::SetUp();
    krtest::tempdir src;
    mkobj::write(shopdesc, src / "shop.obj");
    krtest::writefile(src / "lib.krp", "shop.obj\r\n");
    krtest::result r = krtest::runkrel(src, "lib");
    ASSERT_EQ(r.rc, 0) << r.out;
    libpath = dir + "/lib";
    std::filesystem::copy_file(src / "lib.tmp", libpath + ".krl");
    ASSERT_EQ(krel::loadnam(libpath.c_str()), 1);
  }
  int linked(const std::string& n) {
    int i = th::find("cod", n);
    return i >= 0 && krel::obj[i].p ? krel::obj[i].usage : -1;
  }
};

TEST_F(EndToEnd, LibraryFromTheLibrarianIsLinkedRunReleasedAndUnloaded) {
  // the librarian's entries: the module, its procedures, statics, expression
  for (auto [type, name] : std::vector<std::pair<const char*, const char*>>{
           {"obj", "shop"}, {"cod", "shop"}, {"cod", "walk"}, {"cod", "sum"},
           {"cod", "tiny"}, {"cod", "$1"}, {"sta", "shop"}})
    EXPECT_GE(th::find(type, name), 0) << type << " " << name;
  EXPECT_LT(krel::obj[th::find("cod", "tiny")].len, 22);

  // first call: linked from the file, the module started with its statics
  th::call("shop");
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:shop", "xdo:statics$@shop", "call:shop"}));
  EXPECT_EQ(usage("obj", "shop"), 1);

  // recursion: each level counted on the procedure and its module
  std::vector<std::pair<int, int>> levels;
  th::on("walk", [&](const th::args&) {
    levels.emplace_back(usage("cod", "walk"), usage("obj", "shop"));
    if (levels.size() < 4) th::call("walk");
  });
  th::call("walk");
  EXPECT_EQ(levels, (std::vector<std::pair<int, int>>{{2, 3}, {3, 4}, {4, 5}, {5, 6}}));
  EXPECT_EQ(linked("walk"), 1);
  EXPECT_EQ(usage("obj", "shop"), 2);

  // memory pressure while sum runs: idle code goes in table order (shop's
  // procedure entry, then walk), the running sum and its module stay
  krel::dos::farptr walkp = krel::obj[th::find("cod", "walk")].p;
  krel::dos::farptr sump = 0;
  bool got = false;
  th::on("sum", [&](const th::args&) {
    sump = krel::obj[th::find("cod", "sum")].p;
    watched = walkp;
    krel::setheap({full, std::free});
    void* b = krel::rmalloc(200);
    krel::setheap({nullptr, nullptr});
    got = b != nullptr;
    krel::_xfree(b);
    EXPECT_EQ(linked("walk"), -1);
    EXPECT_EQ(krel::dos::farptr(krel::obj[th::find("cod", "sum")].p), sump);
    EXPECT_GE(linked("sum"), 2);
  });
  th::call("sum");
  EXPECT_TRUE(got);
  EXPECT_EQ(linked("walk"), -1);
  EXPECT_EQ(th::codeof(th::sym("walk")), 0u);
  EXPECT_EQ(linked("sum"), 1);
  EXPECT_EQ(linked("shop"), -1);
  EXPECT_EQ(th::codeof(th::sym("shop")), 0u);
  EXPECT_EQ(usage("obj", "shop"), 1);

  // the released procedure is linked again on its next call
  h.log.clear();
  levels.clear();
  th::call("walk");
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:walk", "call:walk", "call:walk", "call:walk",
                                             "call:walk"}));
  EXPECT_EQ(linked("walk"), 1);

  // entries too short for a code header are refused, not started
  h.log.clear();
  {
    krtest::capture out;
    th::call("tiny");
    std::string text = out.text();
    EXPECT_NE(text.find("\nSHORTCOD [interp, p_init]:  P1='tiny'"), std::string::npos) << text;
  }
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:tiny", "undefined:tiny"}));

  // unloading: every entry idle, all of them go with the library
  int before = krel::libs().objfl;
  EXPECT_EQ(krel::unloadlib(1), before);
  EXPECT_EQ(krel::libs().objfl, before - 1);
  EXPECT_EQ(th::find("cod", "walk"), -1);
  for (const char* n : {"shop", "walk", "sum"}) EXPECT_EQ(th::codeof(th::sym(n)), 0u) << n;
  h.log.clear();
  th::call("walk");
  EXPECT_EQ(h.log, (std::vector<std::string>{"link:walk", "undefined:walk"}));
  EXPECT_EQ(krel::objl, 0);
}

}  // namespace
