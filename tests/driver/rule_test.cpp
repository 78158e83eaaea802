// The four readers of a library agree: --verify passes it exactly when
// --commit installs what an update makes of it and --link links every
// procedure, and then an update keeps every entry. Over libraries that runs
// build here, sound ones of several shapes and the faults where the readers
// once disagreed.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "common.h"
#include "libfixture.h"
#include "linklib.h"
#include "mkobj/mkobj.h"
#include "modules.h"

namespace {

using namespace krtest;

// a module with two statics blocks: STATICS$ goes to the "sta" entry, INIT
// (statics too) to a "cod" entry of its own
const char* const duodesc = R"(
module duo
seg DUO 00*22 01 FF
seg CALC 00*22 02 FF
seg STA 00*22 03 FF
seg INIT 00*22 04 FF
sym D$M 1
sym DUO 1 seg 1
sym CALC 1 seg 2
sym STATICS$ 2 seg 3
sym INIT 2 seg 4
)";

// a module whose procedure's name sorts after the module's: its entry comes
// after the "obj" entry in the table
const char* const alphadesc = R"(
module alpha
seg ALPHA 00*22 01 FF
seg ZETA 00*22 02 FF
sym A$M 1
sym ALPHA 1 seg 1
sym ZETA 1 seg 2
)";


// the library a run makes of modules (name, description), those in whole
// stored without procedure entries
bytes runlib(const std::vector<std::pair<std::string, const char*>>& mods, const std::string& whole = "") {
  tempdir make;
  std::string krp, sca = "none.obj\r\n";
  for (auto& [name, desc] : mods) {
    mkobj::write(desc, make / (name + ".obj"));
    krp += name + ".obj\r\n";
    if (whole.find(name) == std::string::npos) sca += name + ".obj\r\n";
  }
  writefile(make / "lib.krp", krp);
  writefile(make / "lib.sca", sca);
  EXPECT_EQ(runkrel2(make, "lib", "SOURCE_DATE_EPOCH=1600000000").rc, 0);
  return readfile(make / "lib.tmp");
}

// every entry of a library as one text: the directory fields but the offset, then the data
std::vector<std::string> entries(const bytes& lib) {
  std::vector<std::string> out;
  for (const libentry& e : split(lib))
    out.push_back(e.type + "|" + e.name + "|" + e.objname + "|" + std::to_string(e.s) + "|" +
                  std::to_string(e.symidx) + "|" + e.date + "|" + e.time + "|" +
                  std::string(e.data.begin(), e.data.end()));
  std::sort(out.begin(), out.end());
  return out;
}

libentry& entry(std::vector<libentry>& v, const std::string& type, const std::string& name) {
  for (libentry& e : v)
    if (e.type == type && e.name == name) return e;
  throw std::runtime_error("no entry " + type + " " + name);
}

// a library rebuilt after a change to its entries
bytes edited(const bytes& lib, const std::function<void(std::vector<libentry>&)>& change) {
  std::vector<libentry> v = split(lib);
  change(v);
  return buildlib(v);
}

struct verdicts {
  int verify;     // --verify's exit code
  bool kept;      // an update with an empty response file keeps every entry
  int commit;     // --commit's exit code on that update
  int link;       // --link's exit code
};

verdicts judge(const bytes& lib, std::string* log) {
  verdicts v{};
  tempdir d;
  auto fresh = [&] {
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lst", "lib.bak"}) fs::remove(d / f);
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", "");
  };
  fresh();
  result2 r = runkrel2(d, "--verify lib");
  v.verify = r.rc;
  *log += r.out;
  r = runkrel2(d, "--strict lib");
  v.kept = r.rc == 0 && entries(readfile(d / "lib.tmp")) == entries(lib);
  *log += r.err;
  fresh();
  r = runkrel2(d, "--commit lib");
  v.commit = r.rc;
  *log += r.err;
  fresh();
  r = runkrel2(d, "--link lib");
  v.link = r.rc;
  *log += r.out;
  return v;
}

TEST(Readers, AgreeOnEveryLibrary) {
  const bytes tax = linklib();
  const bytes two = runlib({{"prog", linkprogdesc}, {"tax", linktaxdesc}});
  struct row {
    const char* what;
    bytes lib;
    bool sound;  // every reader passes it
    bool kept;   // an update keeps every entry
  };
  const row rows[] = {
      {"one module, scanned", tax, true, true},
      {"two modules, one with statics", two, true, true},
      {"a module stored whole beside a scanned one", runlib({{"prog", linkprogdesc}, {"tax", linktaxdesc}}, "tax"),
       true, true},
      {"a module with two statics blocks, STATICS$ and INIT", runlib({{"duo", duodesc}}), true, true},
      {"two copies of a module's entry, the same bytes",
       edited(two, [](auto& v) { v.push_back(entry(v, "obj", "tax")); }), true, true},
      // the unload finds every entry's module among the copies it unloads
      {"two copies of a module's entry, a procedure named after the module's",
       edited(runlib({{"alpha", alphadesc}}), [](auto& v) { v.push_back(entry(v, "obj", "alpha")); }), true, true},
      // the run takes a module's entries by their objname byte for byte
      {"a code entry whose objname differs from its module's name in case",
       edited(tax, [](auto& v) { entry(v, "cod", "calc").objname = "TAX"; }), false, false},
      // kept whole by the run, but every lookup lower-cases its key: nothing
      // finds the entries, so no procedure links
      {"a module named in upper case throughout",
       edited(tax,
              [](auto& v) {
                for (libentry& e : v) {
                  for (char& c : e.name) c = char(std::toupper(static_cast<unsigned char>(c)));
                  for (char& c : e.objname) c = char(std::toupper(static_cast<unsigned char>(c)));
                }
              }),
       false, true},
      // linkable, since a module is found by its procedures' objname byte for
      // byte, but no lookup by name finds the module: an update would add a
      // second one beside it
      {"a module named in upper case, its procedures in lower case",
       edited(tax,
              [](auto& v) {
                for (libentry& e : v) {
                  if (e.type == "obj") e.name = "TAX";
                  e.objname = "TAX";
                }
              }),
       false, true},
      // the run-time side starts the first copy
      {"two copies of a module's entry, the first broken",
       edited(two,
              [](auto& v) {
                libentry broken = entry(v, "obj", "tax");
                broken.data = pattern(broken.data.size(), 9);
                v.insert(std::find_if(v.begin(), v.end(), [](auto& e) { return e.type == "obj" && e.name == "tax"; }),
                         broken);
              }),
       false, true},
      {"a scanned module without its statics entry",
       edited(two, [](auto& v) { std::erase_if(v, [](auto& e) { return e.type == "sta"; }); }), false, true},
      {"a module stored whole whose last block is shorter than a code header",
       runlib({{"tax", linktaxdesc}, {"rex", exprdesc}}, "rex"), false, true},
  };
  for (const row& r : rows) {
    ASSERT_FALSE(r.lib.empty()) << r.what;
    std::string log;
    verdicts v = judge(r.lib, &log);
    SCOPED_TRACE(std::string(r.what) + "\n" + log);
    // the rule: one verdict, whoever is asked
    EXPECT_EQ(v.verify == 0, v.commit == 0);
    EXPECT_EQ(v.verify == 0, v.link == 0);
    if (v.verify == 0) {
      EXPECT_TRUE(v.kept);
    }
    // and the verdict each of these libraries deserves
    EXPECT_EQ(v.verify, r.sound ? 0 : 2);
    EXPECT_EQ(v.commit, r.sound ? 0 : 2);
    EXPECT_EQ(v.link, r.sound ? 0 : 2);
    EXPECT_EQ(v.kept, r.kept);
  }
}

// module k of a corpus: its main code, one procedure of size bytes (every
// tenth module a second, small one), statics and a constant
std::string sized(int k, unsigned size) {
  char b[512];
  std::snprintf(b, sizeof b,
                "module m%03d\nseg P%03d 00*22 5A*%u FF\nseg STATICS 00*22 31 32 FF\n%s"
                "sym MAIN 1\nsym P%03d 1 seg 1\nsym STATICS$ 2 seg 2\n%sconst num 1.5 5 2\n",
                k, k, size, k % 10 ? "" : "seg Q 00*22 5B*40 FF\n", k, k % 10 ? "" : "sym Q%03d 1 seg 3\n");
  std::string d = b;
  if (k % 10 == 0) d.replace(d.find("Q%03d"), 5, "Q" + std::to_string(1000 + k).substr(1));
  return d;
}

// the library a run makes of n such modules; built once per size
const bytes& corpuslib(int n, unsigned base, unsigned spread) {
  static std::map<int, bytes> made;
  bytes& b = made[n];
  if (b.empty()) {
    std::vector<std::string> descs;
    std::vector<std::pair<std::string, const char*>> mods;
    for (int k = 0; k < n; k++) descs.push_back(sized(k, base + unsigned(k * 7919) % spread));
    char name[8];
    for (int k = 0; k < n; k++) {
      std::snprintf(name, sizeof name, "m%03d", k);
      mods.push_back({name, descs[size_t(k)].c_str()});
    }
    b = runlib(mods);
  }
  return b;
}

size_t countof(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The readers pass a sound library of any size: one far larger than the
// object space of a check, and one at the table's limit, as they pass a
// small one; each procedure links whatever was linked before it.
TEST(Readers, PassSoundLibrariesOfTheSizesUsersHave) {
  struct row {
    const char* what;
    const bytes& lib;
    int entries, procs;
  };
  const row rows[] = {
      {"3 modules", corpuslib(3, 900, 600), 3 * 3 + 1, 3 + 1},
      {"48 modules, over 1 MB", corpuslib(48, 20000, 8000), 48 * 3 + 5, 48 + 5},
      {"300 modules, 930 entries: the limit", corpuslib(300, 600, 1400), 930, 330},
  };
  for (const row& r : rows) {
    std::string log;
    verdicts v = judge(r.lib, &log);
    SCOPED_TRACE(std::string(r.what) + "\n" + log.substr(0, 4000));
    ASSERT_EQ(split(r.lib).size(), size_t(r.entries));
    if (r.entries > 100) {
      EXPECT_GT(r.lib.size(), r.entries == 930 ? 300000u : 1u << 20);
    }
    EXPECT_EQ(v.verify, 0);
    EXPECT_TRUE(v.kept);
    EXPECT_EQ(v.commit, 0);
    EXPECT_EQ(v.link, 0);
    std::string count = std::to_string(r.procs) + " procedures, " + std::to_string(r.procs) + " linked";
    EXPECT_NE(log.find(count), std::string::npos) << count;
    EXPECT_EQ(countof(log, ", 0 problems, 0 warnings"), 1u);
    EXPECT_EQ(log.find("NOLINK"), std::string::npos);
  }
  // the big one needed room made: linked procedures were released for it
  std::string log;
  judge(corpuslib(48, 20000, 8000), &log);
  EXPECT_NE(log.find("; released for room: "), std::string::npos);
}

// --procs, like --verify, reads the copy of a module that a link would start
TEST(Readers, ProcsReadsTheCopyTheRunTimeSideStarts) {
  const bytes tax = linklib();
  for (bool first : {true, false}) {
    bytes lib = edited(tax, [&](auto& v) {
      libentry broken = entry(v, "obj", "tax");
      broken.data = pattern(broken.data.size(), 9);
      auto at = std::find_if(v.begin(), v.end(), [](auto& e) { return e.type == "obj"; });
      v.insert(first ? at : at + 1, broken);
    });
    tempdir d;
    writefile(d / "lib.krl", lib);
    result2 r = runkrel2(d, "--procs lib tax");
    EXPECT_EQ(r.rc, first ? 1 : 0) << first << r.out << r.err;
    EXPECT_EQ(r.err.find("BADMODULE") != std::string::npos, first) << r.err;
  }
}

}  // namespace
