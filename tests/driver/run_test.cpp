/*
 * Runs the program in a temporary directory for each case and checks the exit code, the exact text
 * it prints and the files it leaves. The updating cases turn one run's .tmp output into the next
 * run's .krl input. Limits are tested in pairs, the first refused value beside the last accepted
 * one. The last test leaves the command line aside and calls the response-file loader in process,
 * on the reset state its fixture provides.
 */
#include <sys/stat.h>

#include "common.h"
#include "libfixture.h"
#include "driver/files.h"
#include "support/clib.h"
#include "texts.h"

namespace {

using namespace krtest;

TEST(Run, AWrongCommandLineShowsTheUsageAndCreatesNothing) {
  for (const char* args : {"", "a - x"}) {
    tempdir d;
    result r = runkrel(d, args);
    EXPECT_EQ(r.rc, 1) << args;
    EXPECT_EQ(r.out, banner + usage) << args;
    EXPECT_TRUE(fs::is_empty(d.path)) << args;
  }
}

TEST(Run, ABaseNameTooLongForTheRunIsRefusedBeforeAnyFile) {
  tempdir d;
  // The limit lies between 56 and 55 characters: the longer name is refused, the shorter one runs.
  std::string longname(56, 'n');
  writefile(d / (longname + ".krp"), "");
  result r = runkrel(d, longname);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, banner + "\nNAMETOOLONG [main]:  P1='" + longname + "'");
  // The one file counted is the response file written above, so the refusal came before any output
  // was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  std::string fits(55, 'n');
  writefile(d / (fits + ".krp"), "");
  EXPECT_EQ(runkrel(d, fits).rc, 0);
  // A run leaves its new library as .tmp. Only under the .krl name does the next run take it as
  // input and say "updating" instead of "creating".
  fs::rename(d.path / (fits + ".tmp"), d.path / (fits + ".krl"));
  result again = runkrel(d, fits);  // and it can be updated under that name
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_NE(again.out.find("\nupdating - " + fits + ".krl\n"), std::string::npos);
}

TEST(Run, AMissingResponseFileEndsTheRunAfterTheOutputsWereCreated) {
  tempdir d;
  result2 r = runkrel2(d, "name");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, banner + "\ncreating - name.krl\n\nError opening response file name.krp\n");
  EXPECT_EQ(r.err, "krel: name.krp: No such file or directory\n");
  // The outputs are opened before the response file, so a failed run still leaves all three
  // behind.
  for (const char* f : {"name.tmp", "name.nam", "name.lst"}) EXPECT_TRUE(fs::exists(d.path / f)) << f;
}

TEST(Run, AnEmptyRunWritesAnEmptyLibrary) {
  tempdir d;
  writefile(d / "name.krp", "");
  result r = runkrel(d, "name");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, banner + "\ncreating - name.krl\n\n\nKREL complete \n");
  // The header is 26 bytes (0x1A). With no data, directory lines or list area, the directory
  // offset at byte 4 and the list offset at byte 10 both point just past it.
  bytes want = {0x15, 0, 0, 0, 0x1A, 0, 0, 0, 0, 0, 0x1A, 0, 0, 0};
  want.resize(26, 0);
  EXPECT_EQ(readfile(d / "name.tmp"), want);
  EXPECT_EQ(fs::file_size(d.path / "name.lst"), 0u);
  EXPECT_EQ(fs::file_size(d.path / "name.nam"), 0u);
}

TEST(Run, TheAppendedTextEndsTheLibraryAndCountsInTheListArea) {
  tempdir d;
  writefile(d / "NAME.KRP", "\r\n");  // found for the base name in lower case
  bytes app = pattern(100, 7);
  writefile(d / "name.app", app);
  result r = runkrel(d, "name");
  EXPECT_EQ(r.rc, 0) << r.out;
  bytes out = readfile(d / "name.tmp");
  // 26 header bytes plus 100 appended ones. The list area still starts at 26 because no directory
  // line comes before it.
  ASSERT_EQ(out.size(), 126u);
  EXPECT_EQ(le16(out, 8), 100);
  EXPECT_EQ(le32(out, 10), 26u);
  EXPECT_EQ(bytes(out.begin() + 26, out.end()), app);
}

TEST(Run, AnAppendedTextTooLongForTheHeaderFailsTheRun) {
  tempdir d;
  writefile(d / "name.krp", "");
  // The length goes into the 16-bit header field at byte 8, so 65535 is the largest that fits and
  // 65536 must fail.
  writefile(d / "name.app", std::string(65536, 'a'));
  result r = runkrel(d, "name");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, banner + "\ncreating - name.krl\n\nTOOBIG [addfile]:  P1='name.app'");
  writefile(d / "name.app", std::string(65535, 'a'));
  EXPECT_EQ(runkrel(d, "name").rc, 0);
  EXPECT_EQ(le16(readfile(d / "name.tmp"), 8), 65535);
}

TEST(Run, ALibraryImageThatCannotBeCreatedEndsTheRun) {
  tempdir d;
  writefile(d / "name.krp", "");
  fs::create_directory(d.path / "name.tmp");  // a directory cannot be opened as a file
  result2 r = runkrel2(d, "name");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, banner + "\ncreating - name.krl\n\nfile name.tmp could not be opened");
  EXPECT_EQ(r.err, "krel: name.tmp: Is a directory\n");
}

TEST(Run, ATooLargeResponseFileIsRefused) {
  tempdir d;
  // One byte decides: 65532 is refused and 65531 is loaded.
  writefile(d / "name.krp", std::string(65532, ' '));
  result r = runkrel(d, "name");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("\nTOOBIG [dis2mem]:  P1='name.krp'"), std::string::npos) << r.out;
  writefile(d / "name.krp", std::string(65531, ' '));
  EXPECT_EQ(runkrel(d, "name").rc, 0);
}

using Load = fresh;

TEST_F(Load, TextIsLoadedWithEveryNonPrintableByteAsABlank) {
  tempdir d;
  struct row {
    std::string file, text;
  };
  // The text gains a blank in front, and one behind only if it does not end in one already. CR and
  // LF become a blank each, so "b\r\n" ends in two blanks and gets no third, and an empty file
  // gives a single blank.
  const row rows[] = {
      {"a.obj\r\nb\r\n", " a.obj  b  "},
      {"", " "},
      {"a\tb", " a b "},  // a blank is added behind a last item
      {std::string("x\x1A\x7F\xFFy", 5), " x   y "},
      {"A.Obj ", " A.Obj "},  // case is the caller's business
  };
  for (const row& r : rows) {
    writefile(d / "t.krp", r.file);
    char* t = krel::dis2mem((d / "t.krp").c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), r.text);
    // The loaded text belongs to the caller, who gives it back to the general heap.
    krel::_xfree(t);
  }
  EXPECT_EQ(krel::dis2mem((d / "missing.krp").c_str()), nullptr);
}

}  // namespace
