// krel built for Linux and krel.exe under Wine make the same libraries of
// the same inputs: NAME.tmp, NAME.nam and what they print, byte for byte,
// for a create and an update; and --list, --verify and --link of each
// accept the library the other wrote. `make test-windows` runs it and names
// the programs:
//   KREL_WINDOWS_BIN  krel.exe
//   KREL_WINE         what runs a Windows program (tools/wine.sh)
//   KREL_LINUX_BIN    the Linux krel (the build's own when unset)
#include <cstdlib>

#include "bench/corpus.h"
#include "common.h"
#include "mkobj/mkobj.h"

namespace {

using namespace krtest;

struct build {
  const char* name;
  std::vector<std::string> cmd;  // the command line before krel's arguments
};

std::string env(const char* name, const std::string& otherwise = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

// the Linux build and the Windows one; none when the Windows one is not named
std::vector<build> builds() {
  std::string exe = env("KREL_WINDOWS_BIN"), wine = env("KREL_WINE");
  if (exe.empty() || wine.empty()) return {};
  return {{"Linux", {env("KREL_LINUX_BIN", krelbin)}}, {"Windows", {wine, exe}}};
}

// what one run gave
struct outcome {
  int rc;
  std::string out, err, nam;
  bytes tmp;
};

outcome run(const build& b, const tempdir& d, const std::string& args, const std::string& name) {
  std::vector<std::string> argv = b.cmd;
  for (const std::string& w : words(args)) argv.push_back(w);
  tempdir logs;
  int rc = runin(d.path, argv, logs / "out", logs / "err", {"SOURCE_DATE_EPOCH=1700000000"});
  return {rc, readtext(logs / "out"), readtext(logs / "err"), readtext(d / (name + ".nam")),
          readfile(d / (name + ".tmp"))};
}

void same(const outcome& a, const outcome& b, const std::string& what) {
  EXPECT_EQ(a.rc, b.rc) << what;
  EXPECT_EQ(a.out, b.out) << what;
  EXPECT_EQ(a.err, b.err) << what;
  EXPECT_EQ(a.nam, b.nam) << what;
  EXPECT_TRUE(a.tmp == b.tmp) << what << ": NAME.tmp differs (" << a.tmp.size() << " and " << b.tmp.size()
                              << " bytes)";
}

// one library's story: the objects and response file of a create, then
// those of an update of what the create wrote
struct story {
  const char* what;
  const char* name;
  std::vector<std::pair<std::string, std::string>> create, update;  // object file, description
  std::string createkrp, updatekrp;
  std::string procs;  // what --link links: every procedure when empty
  int verifyrc;       // --verify's verdict, the same for both builds
};

std::string example(const char* file) { return readtext(fs::path(KREL_SOURCE_DIR) / "examples" / file); }

story demo() {
  return {"the demo library",
          "shop",
          {{"tax.obj", example("tax.desc")}, {"report.obj", example("report.desc")}},
          {{"tax.obj", example("tax2.desc")}},
          example("shop.krp"),
          "tax.obj\r\n",
          "",
          0};
}

story bench() {
  // all 30 modules linked at once would not fit the object space, which
  // the check makes room in; modules 0 and 20 both have a procedure Q2,
  // which --verify warns of: the library is sound
  story s{"the benchmark's corpus at 30 modules", "bench", {}, {}, "", "", " p0000 p0015 p0020 p0029", 0};
  std::vector<std::string> descs = krelbench::corpus(30);
  for (int k = 0; k < 30; k++) {
    std::string obj = krelbench::modname(k) + ".obj";
    s.create.push_back({obj, descs[size_t(k)]});
    s.createkrp += obj + "\r\n";
  }
  // the module in the middle replaced by itself
  s.update = {s.create[15]};
  s.updatekrp = s.create[15].first + "\r\n";
  return s;
}

void put(const tempdir& d, const std::vector<std::pair<std::string, std::string>>& objs, const std::string& krp,
         const char* name) {
  for (const auto& [obj, desc] : objs) mkobj::write(desc, d / obj);
  writefile(d / (std::string(name) + ".krp"), krp);
}

TEST(SameBytes, LinuxAndWindowsBuildsWriteTheSameLibrariesAndReadEachOthers) {
  std::vector<build> two = builds();
  if (two.empty()) GTEST_SKIP() << "make test-windows names krel.exe and Wine (KREL_WINDOWS_BIN, KREL_WINE)";
  for (const story& s : {demo(), bench()}) {
    const std::string name = s.name;
    tempdir dirs[2];
    outcome created[2], updated[2];
    for (int k = 0; k < 2; k++) {
      put(dirs[k], s.create, s.createkrp, s.name);
      created[k] = run(two[size_t(k)], dirs[k], name, name);
      EXPECT_EQ(created[k].rc, 0) << s.what << ", " << two[size_t(k)].name << ": " << created[k].out;
      fs::rename(dirs[k].path / (name + ".tmp"), dirs[k].path / (name + ".krl"));
      put(dirs[k], s.update, s.updatekrp, s.name);
      updated[k] = run(two[size_t(k)], dirs[k], name, name);
      EXPECT_EQ(updated[k].rc, 0) << s.what << ", " << two[size_t(k)].name << ": " << updated[k].out;
    }
    same(created[0], created[1], std::string(s.what) + ", create");
    same(updated[0], updated[1], std::string(s.what) + ", update");
    ASSERT_FALSE(updated[0].tmp.empty()) << s.what;

    // each build looks into the library each build wrote; all four agree
    for (const char* look : {"--list", "--verify", "--link"}) {
      std::vector<outcome> seen;
      for (int by = 0; by < 2; by++)
        for (int of = 0; of < 2; of++) {
          tempdir d;
          writefile(d / (name + ".krl"), updated[of].tmp);
          std::string args = std::string(look) + " " + name + (look == std::string("--link") ? s.procs : "");
          seen.push_back(run(two[size_t(by)], d, args, name));
          std::string who = std::string(s.what) + ", " + look + " by " + two[size_t(by)].name + " of the " +
                            two[size_t(of)].name + " library";
          EXPECT_EQ(seen.back().rc, look == std::string("--verify") ? s.verifyrc : 0)
              << who << ": " << seen.back().out << seen.back().err;
          if (seen.size() > 1) same(seen.front(), seen.back(), who);
        }
      EXPECT_FALSE(seen.front().out.empty()) << s.what << ", " << look;
    }
  }
}

}  // namespace
