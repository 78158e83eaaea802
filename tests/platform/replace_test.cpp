// What the file layer does where Windows and POSIX systems differ: replacing
// a library that is there, held open or read-only, the names a user gives
// it ("\" between folders, an absolute path without a drive), and the lock
// of a run, held by another program. Each case runs on both; where the
// systems differ, REPLACESHELD says which way.
#include <cstdio>
#include <functional>

#include "common.h"
#include "linklib.h"
#include "mkobj/mkobj.h"
#include "modules.h"
#include "platform/files.h"
#include "platform/guard.h"
#include "platform/replace.h"

namespace {

using namespace krtest;
namespace dos = krel::dos;

// the absolute path of p with its drive (if any) dropped and "\" between folders
std::string driveless(const fs::path& p) {
  std::string s = fs::absolute(p).string();
  if (s.size() >= 2 && s[1] == ':') s.erase(0, 2);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// its calls run in a session of the test's
struct Replace : fresh {};

TEST_F(Replace, TheLayerReplacesReadsAndNamesAsEachSystemAllows) {
  struct row {
    const char* what;
    std::function<void(const tempdir&)> before;  // beside old.krl and new.tmp
    bool replaced;                               // new.tmp took old.krl's place
    std::function<void(const tempdir&)> after = nullptr;
  };
  std::FILE* held = nullptr;
  const row rows[] = {
      {"an existing file", nullptr, true},
      // krel's own streams included: --commit closes the library it read first
      {"a file krel reads",
       [&](const tempdir& d) { held = dos::dfopen((d / "old.krl").c_str(), "rb"); }, dos::REPLACESHELD},
      {"a file another program holds open",
       [&](const tempdir& d) { held = std::fopen((d / "old.krl").c_str(), "rb"); }, dos::REPLACESHELD},
      {"a read-only file",
       [](const tempdir& d) { fs::permissions(d.path / "old.krl", fs::perms::owner_write, fs::perm_options::remove); },
       dos::REPLACESHELD,
       [](const tempdir& d) {
         // it still reads, and goes again once writable
         std::vector<uint8_t> b;
         EXPECT_TRUE(dos::readfile((d / "old.krl").c_str(), b));
         fs::permissions(d.path / "old.krl", fs::perms::owner_write, fs::perm_options::add);
       }},
  };
  for (const row& r : rows) {
    tempdir d;
    writefile(d / "old.krl", "old");
    writefile(d / "new.tmp", "new");
    if (r.before) r.before(d);
    EXPECT_EQ(dos::replacefile(d / "new.tmp", d / "old.krl"), r.replaced) << r.what;
    if (held) {
      // what was open reads the old bytes either way
      char b[4] = {};
      EXPECT_EQ(std::fread(b, 1, 3, held), 3u) << r.what;
      EXPECT_STREQ(b, "old") << r.what;
      std::fclose(held);
      held = nullptr;
    }
    EXPECT_EQ(readtext(d / "old.krl"), r.replaced ? "new" : "old") << r.what;
    EXPECT_EQ(fs::exists(d.path / "new.tmp"), !r.replaced) << r.what;
    if (r.after) r.after(d);
  }
}

TEST_F(Replace, NamesWithBackslashesOrWithoutADriveFindTheFile) {
  tempdir d;
  fs::create_directory(d.path / "sub");
  writefile(d.path / "sub" / "lib.krl", "lib");
  std::string back = d.path.string() + "\\SUB\\LIB.KRL";  // "\" and another case
  EXPECT_EQ(readtext(dos::hostpath(back.c_str(), true)), "lib") << back;
  std::vector<uint8_t> b;
  EXPECT_TRUE(dos::readfile(back.c_str(), b)) << back;
  // an absolute path without a drive lies on the current one
  fs::path home = fs::current_path();
  fs::current_path(d.path);
  std::string bare = driveless(d.path / "sub" / "lib.krl");
  b.clear();
  EXPECT_TRUE(dos::readfile(bare.c_str(), b)) << bare;
  EXPECT_EQ(std::string(b.begin(), b.end()), "lib") << bare;
  std::FILE* f = dos::dfopen(driveless(d.path / "sub" / "made.tmp").c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) std::fclose(f);
  fs::current_path(home);
  EXPECT_TRUE(fs::exists(d.path / "sub" / "made.tmp"));
}

// the same through krel: a run and a --commit on such a library
TEST_F(Replace, ACommitOverAHeldOrReadOnlyLibraryReplacesItOrLeavesItWhole) {
  const bytes old = linklib();
  ASSERT_FALSE(old.empty());
  for (const char* how : {"held open", "read-only"}) {
    tempdir d;
    writefile(d / "lib.krl", old);
    writefile(d / "lib.krp", "prog.obj\r\n");
    writefile(d / "lib.bak", "an older backup");
    mkobj::write(linkprogdesc, d / "prog.obj");
    std::FILE* held = nullptr;
    if (how[0] == 'h')
      held = std::fopen((d / "lib.krl").c_str(), "rb");
    else
      fs::permissions(d.path / "lib.krl", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    // the base name as an absolute path with "\" and no drive
    fs::path home = fs::current_path();
    fs::current_path(d.path);
    std::string name = driveless(d.path / "lib");
    fs::current_path(home);
    result2 plain = runkrel2(d, name);
    EXPECT_EQ(plain.rc, 0) << how << ": " << plain.out << plain.err;
    fs::remove(d.path / "lib.tmp");
    result2 r = runkrel2(d, "--commit " + name);
    if (held) std::fclose(held);
    if (dos::REPLACESHELD) {
      EXPECT_EQ(r.rc, 0) << how << ": " << r.err;
      EXPECT_EQ(readfile(d / "lib.bak"), old) << how;
      EXPECT_NE(readfile(d / "lib.krl"), old) << how;
    } else {
      EXPECT_EQ(r.rc, 2) << how << ": " << r.err;
      EXPECT_NE(r.err.find("krel: " + name + ".krl left as it was: the new library cannot be renamed\n"),
                std::string::npos)
          << how << ": " << r.err;
      EXPECT_EQ(readfile(d / "lib.krl"), old) << how;
      EXPECT_EQ(readtext(d / "lib.bak"), "an older backup") << how;
      EXPECT_FALSE(fs::exists(d.path / "lib.bk~")) << how;
    }
    fs::permissions(d.path / "lib.krl", fs::perms::owner_write, fs::perm_options::add);
  }
}

// the lock another program holds (here: this one) keeps a run out at once
TEST_F(Replace, ALibraryWhoseLockAnotherProgramHoldsIsRefusedAtOnce) {
  tempdir d;
  writefile(d / "lib.krl", linklib());
  writefile(d / "lib.krp", "");
  ASSERT_EQ(dos::lockrun((d / "lib.lck").c_str()), dos::lockstate::held);
  result2 busy = runkrel2(d, "lib");
  EXPECT_EQ(busy.rc, 1);
  EXPECT_EQ(busy.err, "krel: lib.krl is in use: another run holds lib.lck\n");
  EXPECT_FALSE(fs::exists(d.path / "lib.tmp"));
  dos::unlockrun();
  result2 r = runkrel2(d, "lib");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_FALSE(fs::exists(d.path / "lib.lck"));
}

}  // namespace
