// The case-insensitive search reads a folder once and looks names up in
// what it read; a file that comes, goes or changes its case while a run
// looks is still found as a fresh search would find it.
#include "common.h"
#include "platform/files.h"

namespace {

using namespace krtest;

// the content of the file dfopen and dopen find for name, "" for none
std::string found(const std::string& name) {
  std::string s;
  if (std::FILE* f = krel::dos::dfopen(name.c_str(), "rb")) {
    for (int c; (c = std::fgetc(f)) != EOF;) s += char(c);
    std::fclose(f);
  }
  int fd = krel::dos::dopen(name.c_str());
  EXPECT_EQ(fd >= 0, !s.empty()) << name;
  if (fd >= 0) krel::dos::dclose(fd);
  return s;
}

TEST(CaseSearch, AFolderReadOnceStillFindsFilesThatComeGoAndChangeCase) {
  krtest::reset();
  tempdir d;
  fs::create_directory(d.path / "SUB");
  writefile(d / "ALPHA.OBJ", "alpha");
  writefile(d / "SUB/ZETA.OBJ", "zeta");
  writefile(d / "gamma.obj", "exact");
  // a second name that differs only in case, where the file system keeps
  // the two apart (Windows does not)
  if (!fs::exists(d.path / "GAMMA.OBJ")) writefile(d / "GAMMA.OBJ", "upper");
  EXPECT_EQ(found(d / "alpha.obj"), "alpha");
  EXPECT_EQ(found(d / "sub\\zeta.obj"), "zeta");
  // the exact name first, whatever else the folder holds
  EXPECT_EQ(found(d / "gamma.obj"), "exact");
  // made after the folder was read
  EXPECT_EQ(found(d / "beta.obj"), "");
  writefile(d / "BETA.OBJ", "beta");
  EXPECT_EQ(found(d / "beta.obj"), "beta");
  // renamed to another case, then removed, after it was found
  fs::rename(d.path / "ALPHA.OBJ", d.path / "Alpha.Obj");
  EXPECT_EQ(found(d / "alpha.obj"), "alpha");
  fs::remove(d.path / "Alpha.Obj");
  EXPECT_EQ(found(d / "ALPHA.obj"), "");
  krtest::reset();
}

}  // namespace
