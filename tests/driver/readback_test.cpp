// Every library krel writes, krel reads back: an update with an empty
// response file keeps each entry exactly once, and an update of that result
// writes the same bytes again.
#include <functional>

#include "common.h"
#include "fuzz/harness.h"
#include "libfixture.h"
#include "mkobj/mkobj.h"

namespace {

using namespace krtest;

// a module with two procedures and a statics block: obj, two cod, one sta
const char* const progdesc = R"(
module prog
seg PROG 10*30
seg CALC 20*12
seg STATS 30*8
sym MODULE 1
sym PROG 1 seg 1
sym CALC 1 seg 2
sym STATICS$ 2 seg 3
)";

std::vector<libentry> withcopy() {
  std::vector<libentry> e = taxlib();
  e.push_back({"obj", "tax", "tax", pattern(50, 5)});
  return e;
}

// n list entries l0, l1, ...
std::vector<libentry> lists(int n) {
  std::vector<libentry> e;
  for (int k = 0; k < n; k++) {
    std::string name = "l" + std::to_string(k);
    e.push_back({"lst", name, name, pattern(4, uint8_t(k))});
  }
  return e;
}

// an object and forty code entries of one name, in the order retention writes them
std::vector<libentry> onekey() {
  std::vector<libentry> e = {{"obj", "twin", "twin", pattern(30, 2)}};
  for (int k = 1; k <= 40; k++) e.push_back({"cod", "a", "twin", pattern(6, uint8_t(k)), 0, k});
  e.push_back({"cod", "twin", "twin", pattern(8, 1), 0, 41});
  return e;
}

struct rbcase {
  const char* what;
  std::function<void(const tempdir&)> setup;  // the files of the first run
  const char* args;                           // its command line
  const char* base;                           // the library's base name
  const char* shown;                          // what the first run reports
  size_t lines;                               // directory lines it writes
  bool same = false;                          // it rewrites the input library unchanged
};

void lib(const tempdir& d, const std::vector<libentry>& e, const std::string& krp) {
  writefile(d / "lib.krl", buildlib(e));
  writefile(d / "lib.krp", krp);
}

const rbcase cases[] = {
    {"orphaned code and statics entries are dropped and not counted",
     [](const tempdir& d) {
       std::vector<libentry> e = taxlib();
       e.push_back({"cod", "lost", "gone", pattern(10, 7), 0, 3});
       e.push_back({"sta", "gone", "gone", pattern(10, 8), 0, 4});
       lib(d, e, "");
     },
     "lib", "lib", "        tax.obj retained ok", 3},
    {"two copies of one object write its code once",
     [](const tempdir& d) { lib(d, withcopy(), ""); }, "lib", "lib", "        tax.obj retained ok", 4},
    {"an item without extension adds a second copy",
     [](const tempdir& d) {
       lib(d, taxlib(), "tax\r\n");
       mkobj::write(progdesc, d / "tax.obj");
     },
     "lib", "lib", "        tax.obj new ok", 7},
    {"replacing a name drops every copy and all their entries",
     [](const tempdir& d) {
       lib(d, withcopy(), "tax.obj\r\n");
       mkobj::write(progdesc, d / "tax.obj");
     },
     "lib", "lib", "        tax.obj new ok", 4},
    {"a retained list entry keeps no code of the deleted object of its name",
     [](const tempdir& d) {
       std::vector<libentry> e = taxlib();
       e.push_back({"lst", "tax", "tax", pattern(20, 6)});
       lib(d, e, "tax.obj\r\n");
     },
     "lib -", "lib", "        tax.lst retained ok", 1},
    {"an item without a name is not saved",
     [](const tempdir& d) {
       writefile(d / "lib.krp", ".obj prog.obj\r\n");
       mkobj::write(progdesc, d / "prog.obj");
     },
     "lib", "lib", "\nNONAME [process2]:  P1='.obj'\n   .obj Not saved\n       prog.obj new ok", 4},
    {"an object that fills the library to its limit",
     [](const tempdir& d) {
       lib(d, lists(926), "prog.obj\r\n");
       mkobj::write(progdesc, d / "prog.obj");
     },
     "lib", "lib", "       prog.obj new ok", 930},
    {"an object one line beyond the limit is not saved",
     [](const tempdir& d) {
       lib(d, lists(927), "prog.obj\r\n");
       mkobj::write(progdesc, d / "prog.obj");
     },
     "lib", "lib", "\nTOOMANY [scan]:  P1='prog' P2='930'\n   prog.obj Not saved", 927},
    {"an object written whole beyond the limit is not saved",
     [](const tempdir& d) {
       lib(d, lists(929), "prog.obj\r\n");
       writefile(d / "lib.sca", "");
       mkobj::write(progdesc, d / "prog.obj");
     },
     "lib", "lib", "\nTOOMANY [scan]:  P1='prog' P2='930'\n   prog.obj Not saved", 929},
    {"a base name with dots in its folders",
     [](const tempdir& d) {
       fs::create_directories(d.path / "v1.0");
       writefile(d / "v1.0/lib.krl", buildlib(taxlib()));
       writefile(d / "v1.0/lib.krp", "");
     },
     "./v1.0/lib", "./v1.0/lib", "updating - ./v1.0/lib.krl", 3},
    {"entries of one key keep their order",
     [](const tempdir& d) { lib(d, onekey(), ""); }, "lib", "lib", "       twin.obj retained ok", 42, true},
};

// one case; a failed assertion ends only this case
void readback(const rbcase& c) {
  SCOPED_TRACE(c.what);
  tempdir d;
  c.setup(d);
  std::string base = d / c.base;
  bytes input = readfile(base + ".krl");
  result r = runkrel(d, c.args);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("KREL complete"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  bytes first = readfile(base + ".tmp");
  std::string why;
  std::vector<std::string> written = krfuzz::entries(first, &why);  // numobj = lines among its checks
  ASSERT_EQ(why, "");
  EXPECT_EQ(written.size(), c.lines);
  if (c.same) {
    EXPECT_EQ(first, input);
  }

  fs::rename(base + ".tmp", base + ".krl");
  writefile(base + ".krp", "");
  fs::remove(base + ".sca");
  r = runkrel(d, std::string(c.base));
  ASSERT_EQ(r.rc, 0) << r.out;
  bytes second = readfile(base + ".tmp");
  EXPECT_EQ(krfuzz::entries(second, &why), written) << why;

  fs::rename(base + ".tmp", base + ".krl");
  r = runkrel(d, std::string(c.base));
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(readfile(base + ".tmp"), second);
}

TEST(ReadBack, EveryLibraryARunWritesIsKeptWholeByTheNextAndThenAFixedPoint) {
  for (const rbcase& c : cases) readback(c);
}

// a module that is not there is reported missing, whatever the size of the
// file the item names
TEST(ReadBack, AMissingModuleIsReportedByTheReaderBeforeItsSize) {
  tempdir d;
  writefile(d / "ghost.xyz", std::string(15, 'g'));
  writefile(d / "tiny.xyz", std::string(15, 't'));
  writefile(d / "tiny.obj", std::string(15, 't'));
  writefile(d / "lib.krp", "ghost.xyz tiny.xyz\r\n");
  result2 r = runkrel2(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\nFOPEN [parseobj, parse_obj]:  P1='ghost.obj'\nNOCONVERT [kern,obj2lib]:  ERROR\n   ghost.xyz Not saved"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nTOOBIG [convertobj]:  P1='tiny'\nNOCONVERT [kern,obj2lib]:  ERROR\n   tiny.xyz Not saved"),
            std::string::npos)
      << r.out;
  // the file read is the one named
  EXPECT_EQ(r.err, "krel: tiny.obj: not an object module (first record 0x74)\n");
}

}  // namespace
