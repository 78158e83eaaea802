// The procedure scan in process: the list it takes from the general heap
// goes back on every way out, and the module's key finds it again after
// the entries made for its blocks have re-sorted the table.
#include <cstdio>
#include <set>

#include "common.h"
#include "convert/kern.h"
#include "driver/run.h"
#include "entries/obj.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "mkobj/mkobj.h"
#include "support/clib.h"
#include "support/omalloc.h"

namespace {

using namespace krtest;

// the general heap's blocks still given out
std::set<void*> live;
void* countalloc(size_t n) {
  void* p = std::malloc(n);
  if (p) live.insert(p);
  return p;
}
void countfree(void* p) {
  live.erase(p);
  std::free(p);
}

const char* const zdesc = R"(
module zz
seg ZZ 10*4
seg AA 20*4
seg AB 30*4
sym ZZ 1
sym ZZ 1 seg 1
sym AA 1 seg 2
sym AB 1 seg 3
)";

const char* const qdesc = R"(
module qq
seg QQ 40*4
sym QQ 1
sym QQ 1 seg 1
)";

std::string manydesc() {
  std::string desc = "module zz\nsym ZZ 1\n";
  for (int k = 1; k <= 60; k++) {
    desc += "seg S" + std::to_string(k) + " 01\n";
    desc += "sym PROCEDURE" + std::to_string(k % 10) + " 1 seg " + std::to_string(k) + "\n";
  }
  return desc;
}

class Scan : public fresh {
 protected:
  tempdir d;
  fs::path home = fs::current_path();
  void SetUp() override {
    fs::current_path(d.path);  // the conversion takes names as a run gives them
    begin();
  }
  void TearDown() override {
    end();
    fs::current_path(home);
  }
  // a fresh process whose general heap is counted, with the streams a
  // scan writes to
  void begin() {
    krtest::reset();
    live.clear();
    krel::setheap({countalloc, countfree});
    ASSERT_NE(krel::om_init(100), 0u);
    krel::libs().outfile = std::tmpfile();
    krel::libs().nam = std::tmpfile();
  }
  void end() {
    if (krel::libs().outfile) std::fclose(krel::libs().outfile);
    if (krel::libs().nam) std::fclose(krel::libs().nam);
    krel::libs().outfile = krel::libs().nam = nullptr;
    krtest::reset();
  }
  // converts desc as name.obj: the index of its "obj" entry
  int convert(const std::string& desc, const std::string& name = "zz") {
    mkobj::write(desc, d / (name + ".obj"));
    EXPECT_EQ(krel::obj2lib((name + ".obj").c_str()), 1);
    return krel::objindex("obj", name.c_str());
  }
};

TEST_F(Scan, TheListGoesBackOnEveryWayOut) {
  enum way { saved, unlistable, unloadable, unsaveable };
  struct {
    way w;
    int result;
  } cases[] = {{saved, 1}, {unlistable, 0}, {unloadable, 0}, {unsaveable, 0}};
  for (auto c : cases) {
    end();
    begin();
    int i = convert(c.w == unlistable ? manydesc() : zdesc);
    ASSERT_GE(i, 0);
    if (c.w == unloadable) krel::mbuf(krel::OP_RELEASE, i);  // made here: no library to load it from
    if (c.w == unsaveable) {
      std::fclose(krel::libs().nam);
      krel::libs().nam = std::fopen("/dev/null", "r");  // its directory line cannot be written
    }
    size_t before = live.size();
    capture out;
    EXPECT_EQ(krel::scan(i), c.result) << c.w;
    out.text();
    EXPECT_EQ(live.size(), before) << c.w;
  }
}

TEST_F(Scan, TheModuleIsFoundAgainAfterItsBlocksReSortedTheTable) {
  ASSERT_GE(convert(qdesc, "qq"), 0);
  int i = convert(zdesc);
  ASSERT_GE(i, 0);
  int sorts = krel::tab().objsorted;
  capture out;
  ASSERT_EQ(krel::scan(i), 1);
  out.text();
  EXPECT_GT(krel::tab().objsorted, sorts);
  // "aa" and "ab" sort first: the record at the module's old index is now
  // the other module's; scan gave back zz's block, found by its key
  int z = krel::objindex("obj", "zz"), q = krel::objindex("obj", "qq");
  ASSERT_GE(z, 0);
  ASSERT_GE(q, 0);
  EXPECT_EQ(q, i);
  EXPECT_EQ(krel::dos::farptr(krel::obj[z].p), 0u);
  EXPECT_NE(krel::dos::farptr(krel::obj[q].p), 0u);
}

}  // namespace
