/*
 * Loads three small libraries, unloads one and checks that the entry table, the file names and the
 * library list still agree; a last test covers locateobj. The fixture starts krel, loads the
 * libraries in order, so that they get the numbers 1 to 3, and then puts in a list of its own with
 * one section for each. Tests compare snapshots of the table from files() with what should be
 * left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "driver/run.h"
#include "entries/obj.h"
#include "libfixture.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/unload.h"
#include "support/clib.h"

namespace {

using krtest::libentry;
using krtest::pattern;

struct Unload : krtest::fresh {
  krtest::tempdir dir;
  // Counted from 0 while libraries count from 1: names[0] belongs to objf[1].
  std::vector<std::string> names;
  void SetUp() override {
    krtest::fresh::SetUp();
    ASSERT_EQ(krel::c_main(100, "[dev]"), 1);
    const char* mods[] = {"one", "two", "three"};
    for (int l = 0; l < 3; l++) {
      std::string m = mods[l];
      std::string path = dir / ("lib" + std::to_string(l + 1));
      krtest::writefile(path + ".krl", krtest::buildlib({{"obj", m, m, pattern(32, 1)},
                                                         {"cod", "p" + m, m, pattern(8, 2), 0, 1}}));
      ASSERT_EQ(krel::loadnam(path.c_str()), 1);
      names.push_back(path + ".krl");
    }
    // A section is a number sign, one byte with the library number, then the names.
    setlist(std::string("#\x01") + "one" + "#\x02" + "two" + "#\x03" + "three");
  }
  void setlist(const std::string& text) {
    krel::_xfree(krel::libs().objlst);
    krel::libs().objlst = static_cast<char*>(krel::_xalloc(uint16_t(text.size() + 1)));
    std::memcpy(krel::libs().objlst, text.c_str(), text.size() + 1);
    // The length takes in the final zero byte: 5 + 5 + 7 characters and the zero make 18 here.
    krel::libs().lenlst = int16_t(text.size() + 1);
  }
  // library number of each entry, by name
  std::map<std::string, int> files() {
    // Keys look like "cod ptwo". Whole maps are compared, so a missing or surplus name shows up as
    // well as a wrong number.
    std::map<std::string, int> f;
    for (int k = 0; k < krel::objl; k++)
      f[std::string(krel::obj[k].type) + " " + krel::obj[k].name] = krel::obj[k].file;
    return f;
  }
  int find(const char* type, const std::string& name) { return krel::objindex(type, name.c_str()); }
};

TEST_F(Unload, MiddleLibraryGoesAndTheLaterOneMovesDown) {
  // Kept as a pointer: slot 2 must later hold this very string, moved down and not copied.
  char* third = krel::libs().objf[3];
  EXPECT_EQ(krel::unloadlib(2), 3);
  EXPECT_EQ(krel::libs().objfl, 2);
  EXPECT_EQ(std::string(krel::libs().objf[1]), names[0]);
  EXPECT_EQ(krel::libs().objf[2], third);
  EXPECT_EQ(files(), (std::map<std::string, int>{
                         {"obj one", 1}, {"cod pone", 1}, {"obj three", 2}, {"cod pthree", 2}}));
  EXPECT_GE(find("cod", "pthree"), 0);  // the table is in lookup order again
  EXPECT_EQ(std::string(krel::libs().objlst), std::string("#\x01") + "one" + "#\x02" + "three");
  // "#", number and "one" are 5, "#", number and "three" are 7, and the zero byte makes 13.
  EXPECT_EQ(krel::libs().lenlst, 13);
}

TEST_F(Unload, LastLibraryCutsTheListBeforeItsSection) {
  EXPECT_EQ(krel::unloadlib(3), 3);
  EXPECT_EQ(krel::libs().objfl, 2);
  EXPECT_EQ(files(), (std::map<std::string, int>{
                         {"obj one", 1}, {"cod pone", 1}, {"obj two", 2}, {"cod ptwo", 2}}));
  EXPECT_EQ(std::string(krel::libs().objlst), std::string("#\x01") + "one" + "#\x02" + "two");
  EXPECT_EQ(krel::libs().lenlst, 11);
}

TEST_F(Unload, LibraryInUseIsRefusedOnceAndKept) {
  char t[] = "cod", n[] = "ptwo";
  int i;
  ASSERT_EQ(krel::getobj(t, n, &i), 1);
  krel::obj[i].usage = 2;  // running
  // This entry is in use too, yet the expected text has a single report, for ptwo.
  krel::obj[find("obj", "two")].usage = 1;
  std::map<std::string, int> before = files();
  std::string list(krel::libs().objlst);

  krtest::capture out;
  EXPECT_EQ(krel::unloadlib(2), 0);
  std::string text = out.text();
  EXPECT_EQ(text, "\nUNLOAD [c_call]:  P1='ptwo' P2='cod'");
  EXPECT_EQ(files(), before);
  EXPECT_EQ(krel::libs().objfl, 3);
  EXPECT_EQ(krel::objl, 6);
  EXPECT_EQ(std::string(krel::libs().objlst), list);
}

TEST_F(Unload, LocateObjMapsAProcedureToItsModule) {
  // PTWO is found as ptwo in spite of its case and gives its module; an unknown name comes back as
  // it is, cut to 10 characters with a LONGSTR report when longer.
  struct {
    const char* name;
    const char* module;
    const char* printed;
  } cases[] = {
      {"PTWO", "two", ""},
      {"xyz", "xyz", ""},
      {"nosuchprocname", "nosuchproc", "\nLONGSTR [strcpyn]:  P1='nosuchproc'"},
  };
  for (const auto& c : cases) {
    char fpp[32], objn[16];
    std::strcpy(fpp, c.name);
    krtest::capture out;
    krel::locateobj(fpp, objn);
    EXPECT_EQ(out.text(), c.printed) << c.name;
    EXPECT_EQ(std::string(objn), c.module) << c.name;
  }
}

}  // namespace
