/*
 * Tests how a krel library is read and rewritten. The LibraryRun tests write lib.krl and the
 * response file lib.krp into a temporary directory, run krel there, and compare its exit code, its
 * messages and the files lib.tmp and lib.nam. The Registry tests call the reader in-process:
 * loadnam appends a library's directory to the sorted table krel::obj and its path to libs().objf,
 * then loadobjt brings an entry's data into the object space. That table, the open stream and the
 * object space are process-wide state, so the fixture has to set them up before a load.
 */
#include <cstring>

#include "common.h"
#include "platform/files.h"
#include "entries/obj.h"
#include "library/load.h"
#include "entries/mtobj.h"
#include "library/mtbuf.h"
#include "libfixture.h"
#include "support/clib.h"
#include "support/omalloc.h"

namespace {

using namespace krtest;

// Little-endian header of the updated library: version 0x15, 3 entries, directory at 0x2F2 = 754,
// list area of 0 bytes at 0x372 = 882. The data is 412 + 96 + 220 = 728 bytes behind the 26 of the
// header, which gives 754, and the three directory lines take 42 + 43 + 43 = 128 more.
const bytes taxheader = {0x15, 0, 3, 0, 0xF2, 2, 0, 0, 0, 0, 0x72, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Does no range check: b must hold at least at + n bytes.
bytes slice(const bytes& b, size_t at, size_t n) { return bytes(b.begin() + at, b.begin() + at + n); }

// The input holds the data in the order obj tax, cod tax, cod calc; the update writes it in table
// order, sorted by type and name within the module's group, so calc moves ahead of tax and the
// offsets change.
TEST(LibraryRun, UpdateRetainsEveryEntryInTableOrderAndReadsBackTheSame) {
  tempdir d;
  bytes lib = buildlib(taxlib());
  writefile(d / "lib.krl", lib);
  writefile(d / "lib.krp", "");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\nupdating - lib.krl\n\n        tax.obj retained ok\n\nKREL complete \n"),
            std::string::npos)
      << r.out;
  bytes out = readfile(d / "lib.tmp");
  EXPECT_EQ(slice(out, 0, 26), taxheader);
  // Entry 2 (calc, 96 bytes) is expected before entry 1 (tax code, 220 bytes): 26 + 412 = 438,
  // then 438 + 96 = 534, then 534 + 220 = 754, where the directory starts.
  auto entries = taxlib();
  EXPECT_EQ(slice(out, 26, 412), entries[0].data);
  EXPECT_EQ(slice(out, 438, 96), entries[2].data);
  EXPECT_EQ(slice(out, 534, 220), entries[1].data);
  std::string dir(out.begin() + 754, out.end());
  EXPECT_EQ(dir,
            "obj tax tax 26 412 0 0 07/10/90 14:05:09\r\n"
            "cod calc tax 438 96 0 2 07/10/90 14:05:10\r\n"
            "cod tax tax 534 220 0 1 07/10/90 14:05:09\r\n");
  // lib.nam carries the same directory text, byte for byte.
  EXPECT_EQ(readtext(d / "lib.nam"), dir);
  EXPECT_EQ(readfile(d / "lib.krl"), lib);  // the existing library is only read
  // the result is a library in its own right and rebuilds to the same bytes
  fs::rename(d.path / "lib.tmp", d.path / "lib.krl");
  // The first result is already in table order, so a second update has nothing to move and must
  // reproduce it exactly.
  EXPECT_EQ(runkrel(d, "lib").rc, 0);
  EXPECT_EQ(readfile(d / "lib.tmp"), out);
}

// No tax.obj is put in the directory, so even the row that announces a replacement ends without
// the tax entries. The module zeta is never listed and has to survive each row, which shows that
// only the named module is touched.
TEST(LibraryRun, ListedObjectsAreReplacedOrDeletedWithTheirEntries) {
  struct row {
    const char *args, *krp, *shown;
    // Entries of module tax left in the result, without zeta: 3 when it is retained, otherwise 0.
    int16_t numobj;
  };
  const row rows[] = {
      {"lib", "tax.obj\r\n", "        tax.obj will be replaced  ", 0},
      {"lib -", "TAX.OBJ", "        tax.obj deleted", 0},  // last item, no line end, upper case
      {"lib -", "other.obj\r\n", "        tax.obj retained ok", 3},
      {"lib -", "tax\r\n", "        tax.obj retained ok", 3},  // no extension: not this object
  };
  for (const row& w : rows) {
    tempdir d;
    std::vector<libentry> entries = taxlib();
    entries.push_back({"obj", "zeta", "zeta", pattern(40, 9)});
    writefile(d / "lib.krl", buildlib(entries));
    writefile(d / "lib.krp", w.krp);
    result r = runkrel(d, w.args);
    EXPECT_EQ(r.rc, 0) << w.krp;
    std::string want = std::string(w.shown) + "\n       zeta.obj retained ok";
    EXPECT_NE(r.out.find(want), std::string::npos) << w.krp << r.out;
    // A listed object the library does not hold is passed over without a word.
    EXPECT_EQ(r.out.find("other"), std::string::npos);
    bytes out = readfile(d / "lib.tmp");
    // The count in the header and the number of lines in lib.nam must agree; the 1 is zeta.
    EXPECT_EQ(le16(out, 2), w.numobj + 1) << w.krp;
    std::string nam = readtext(d / "lib.nam");
    EXPECT_EQ(std::count(nam.begin(), nam.end(), '\n'), w.numobj + 1);
    EXPECT_EQ(nam.find("tax ") != std::string::npos, w.numobj == 3) << nam;
  }
}

TEST(LibraryRun, AHeaderOfAnotherVersionEndsTheRun) {
  bytes other = buildlib(taxlib());
  other[0] = 0x14;
  // The one-byte file has the right low version byte, so it is refused only because the missing
  // high byte does not read as 0.
  for (const bytes& lib : {other, bytes{0x15}}) {  // a file too short reads 0xFF
    tempdir d;
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", "");
    result r = runkrel(d, "lib");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("\nBADLIB [readhead]:  ERROR"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(d.path / "lib.tmp"));
    EXPECT_EQ(readfile(d / "lib.krl"), lib);
  }
}

TEST(LibraryRun, ADirectoryThatEndsEarlyIsRefusedWhole) {
  struct row {
    const char* what;
    size_t cut;  // bytes taken off the end of the directory
    const char* line;
  };
  for (const row& w : {row{"two lines missing", 86, "2"}, row{"a field missing", 21, "3"}}) {
    tempdir d;
    bytes lib = buildlib(taxlib());
    lib.resize(lib.size() - w.cut);
    // Puts back the line end that the cut took, so that the line is short of fields and not merely
    // unterminated.
    if (w.cut == 21) lib.insert(lib.end(), {'\r', '\n'});
    // the list area (empty) starts at the new end, so only the directory is short
    for (int k = 0; k < 4; k++) lib[10 + k] = uint8_t(lib.size() >> (8 * k));
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", "");
    result r = runkrel(d, "lib");
    EXPECT_EQ(r.rc, 1) << w.what;
    EXPECT_NE(r.out.find("\nBADDIR [loadnam]:  P1='lib.krl' P2='" + std::string(w.line) + "'"),
              std::string::npos)
        << w.what << r.out;
    EXPECT_EQ(readfile(d / "lib.krl"), lib);
  }
}

TEST(LibraryRun, AnEntryWhoseDataIsMissingIsLeftOutAndNotCounted) {
  tempdir d;
  // tax claims data that runs past the end of the file
  std::string dir =
      "obj alpha alpha 26 30 0 0 07/10/90 14:05:09\r\n"
      "obj tax tax 100 200 0 0 07/10/90 14:05:09\r\n";
  // Only the header and alpha's 30 bytes are kept, 26 + 30 = 56; the directory built with them is
  // replaced by the one above, at the same offset 56.
  bytes lib = buildlib({{"obj", "alpha", "alpha", pattern(30, 4)}});
  lib.resize(56);
  lib.insert(lib.end(), dir.begin(), dir.end());
  lib[2] = 2;
  // One byte is enough for the offset of the list area: the file is 56 + 45 + 43 = 144 bytes long.
  lib[10] = uint8_t(lib.size());
  writefile(d / "lib.krl", lib);
  writefile(d / "lib.krp", "");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("      alpha.obj retained ok"), std::string::npos) << r.out;
  // tax starts at offset 100 of 144, so 44 of its 200 bytes can be read.
  std::string got = std::to_string(lib.size() - 100);
  EXPECT_NE(r.out.find("        tax.obj retained \nSHORTLIB [mtbuf,loado]:  P1='obj' P2='tax' "
                       "P3='len 200 read " + got + "'\nLOAD [save,saveobjs]:  P1='obj'\n"),
            std::string::npos)
      << r.out;
  bytes out = readfile(d / "lib.tmp");
  EXPECT_EQ(le16(out, 2), 1);
  EXPECT_EQ(readtext(d / "lib.nam"), "obj alpha alpha 26 30 0 0 07/10/90 14:05:09\r\n");
  // Alpha's data and its one directory line of 45 bytes: 101 in total, with nothing of tax left
  // behind.
  EXPECT_EQ(out.size(), 56 + dir.find('\n') + 1);
}

class Registry : public fresh {
 protected:
  void SetUp() override {
    fresh::SetUp();
    krel::objalloc(0);
    // One pointer only, for slot 0: libraries are numbered from 1, and loadnam records their paths
    // from objf[1] on.
    krel::libs().objf = static_cast<char**>(krel::_xalloc(sizeof(char*)));
    ASSERT_NE(krel::om_init(100), 0u);
  }
};

// Both libraries hold an entry "obj tax". Neither hides the other: both stay in the table, in the
// order of loading, and the file field tells them apart.
TEST_F(Registry, LoadingGivesTheEntriesFieldByField) {
  tempdir d;
  writefile(d / "lib.krl", buildlib(taxlib()));
  writefile(d / "two.old", buildlib({{"obj", "tax", "tax", pattern(10, 1), 5, 0, "01/02/03", "04:05:06"}}));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  ASSERT_EQ(krel::loadnam((d / "two.old").c_str()), 1);
  ASSERT_EQ(krel::objl, 4);
  ASSERT_EQ(krel::libs().objfl, 2);
  EXPECT_EQ(std::string(krel::libs().objf[1]), d / "lib.krl");
  EXPECT_EQ(std::string(krel::libs().objf[2]), d / "two.krl");  // recorded as a library
  struct want {
    const char *type, *name;
    int32_t fpointer;
    uint16_t len, s, symidx, file;
    const char* time;
  };
  // Offsets follow the order of the data, not of the table: tax code at 26 + 412 = 438, calc at
  // 438 + 220 = 658.
  const want rows[] = {{"cod", "calc", 658, 96, 0, 2, 1, "14:05:10"},
                       {"cod", "tax", 438, 220, 0, 1, 1, "14:05:09"},
                       {"obj", "tax", 26, 412, 0, 0, 1, "14:05:09"},
                       {"obj", "tax", 26, 10, 5, 0, 2, "04:05:06"}};
  for (int k = 0; k < 4; k++) {
    const struct krel::obj& o = krel::obj[k];
    const want& w = rows[k];
    EXPECT_STREQ(o.type, w.type);
    EXPECT_STREQ(o.name, w.name);
    EXPECT_STREQ(o.objname, "tax");
    // The unary plus passes the field's value, so that EXPECT_EQ takes no reference into the
    // struct.
    EXPECT_EQ(+o.fpointer, w.fpointer);
    EXPECT_EQ(+o.len, w.len);
    EXPECT_EQ(+o.s, w.s);
    EXPECT_EQ(+o.symidx, w.symidx);
    EXPECT_EQ(+o.file, w.file);
    EXPECT_STREQ(o.time, w.time);
    // Reading the directory loads no data; p stays 0 until loadobjt.
    EXPECT_EQ(+o.p, 0u);
  }
}

TEST_F(Registry, LongFieldsAreCutWithAWarningEach) {
  tempdir d;
  // The name has 12 characters and keeps 11; the date has 10 and keeps 8. Each cut is a warning,
  // and the load still succeeds.
  writefile(d / "lib.krl", buildlib({{"obj", "twelvechars1", "tax", pattern(4, 1), 0, 0, "07/10/1990", "14:05:09"}}));
  capture out;
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  EXPECT_EQ(out.text(), "\nLONGSTR [strcpyn]:  P1='twelvechars'\nLONGSTR [strcpyn]:  P1='07/10/19'");
  EXPECT_STREQ(krel::obj[0].name, "twelvechars");
}

TEST_F(Registry, AFailedLoadLeavesTableAndRegistryAsTheyWere) {
  tempdir d;
  writefile(d / "lib.krl", buildlib(taxlib()));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  bytes bad = buildlib(taxlib());
  // 754 is where the directory begins, so a position found in text is the same distance past byte
  // 754 of the file.
  std::string text(bad.begin() + 754, bad.end());
  size_t at = text.find(" 412 ");
  bad[754 + at + 1] = 'z';  // " z12 ": the length is not a number
  writefile(d / "bad.krl", bad);
  capture out;
  EXPECT_EQ(krel::loadnam((d / "bad").c_str()), 0);
  EXPECT_NE(out.text().find("BADDIR [loadnam]"), std::string::npos);
  // Lines accepted before the bad one must not remain in the table, nor the refused library in the
  // registry.
  EXPECT_EQ(krel::objl, 3);
  EXPECT_EQ(krel::libs().objfl, 1);
  capture out2;
  EXPECT_EQ(krel::loadnam((d / "none").c_str()), 0);
  EXPECT_EQ(out2.text(), "\nFREOPEN [loadnam]:  P1='" + (d / "none.krl") + "'");
  EXPECT_EQ(krel::objl, 3);
}

// The directory is read as lines of at most 99 bytes, each ending after its
// LF, at the 99th byte or at the end of the file; the stream is left after
// the last line read, marked at its end where a line met it.
TEST_F(Registry, TheDirectoryIsCutIntoLinesAsTheStreamGivesThem) {
  const std::string tax = "obj tax tax 26 412 0 0 07/10/90 14:05:09", calc = "cod calc tax 438 96 0 2 07/10/90 14:05:10";
  const std::string two = "cod calc tax 438 96 0 2 07/10/90 14:05:10|obj tax tax 26 412 0 0 07/10/90 14:05:09";
  struct row {
    const char* what;
    std::string dir, list;
    int count;
    std::string entries;  // in table order, or empty when refused
    std::string said;     // the messages, P1 of BADDIR the library
    long at;              // the stream's position past the header
    bool eof;
  };
  // Lengths behind the positions: tax has 40 characters and calc 41, so with CR LF they give 42 +
  // 43 = 85. With 59 blanks the first line is full at 99 bytes and calc starts the next, 99 + 43 =
  // 142. With 58 the CR is byte 99, the LF becomes a line without fields, and reading stops at
  // 100.
  const row rows[] = {
      {"single blanks", tax + "\r\n" + calc + "\r\n", "", 2, two, "", 85, false},
      {"runs of blanks", "  obj   tax tax  26 412 0  0 07/10/90  14:05:09\r\n" + calc + "\r\n", "", 2, two, "", 92, false},
      {"99 bytes, the rest the next line", tax + std::string(59, ' ') + calc + "\r\n", "", 2, two,
       "\nLONGSTR [strcpyn]:  P1='14:05:09'", 142, false},
      {"98 bytes and CR LF: the LF alone", tax + std::string(58, ' ') + "\r\n" + calc + "\r\n", "", 2, "",
       "\nLONGSTR [strcpyn]:  P1='14:05:09'\nBADDIR [loadnam]:  P1='lib.krl' P2='2'", 100, false},
      {"a NUL behind the last field", tax + std::string("\0x y\r\n", 6) + calc + "\r\n", "", 2, two, "", 89, false},
      {"a NUL inside a field", "obj tax" + std::string("\0", 1) + "tax 26 412 0 0 07/10/90 14:05:09\r\n" + calc + "\r\n",
       "", 2, "", "\nBADDIR [loadnam]:  P1='lib.krl' P2='1'", 42, false},
      {"the end of the file ends the last line", tax + "\r\n" + calc, "", 2, two, "", 83, true},
      {"a line short", tax + "\r\n" + calc + "\r\n", "", 3, "", "\nBADDIR [loadnam]:  P1='lib.krl' P2='3'", 85, true},
      {"a line taken from the list area", tax + "\r\n" + calc + "\r\n", "cod zz tax 1 2 -3 4 07/10/90 14:05:11\r\nmore", 3,
       two + "|cod zz tax 1 2 65533 4 07/10/90 14:05:11", "", 85 + 39, false},
      {"no lines", "", "text", 0, "", "", 0, false},
  };
  for (const row& w : rows) {
    tempdir d;
    // Version, entry count and directory offset 26: there is no entry data, as only the directory
    // lines are under test.
    bytes lib = {0x15, 0, uint8_t(w.count), 0, 26, 0, 0, 0};
    lib.resize(26);
    lib.insert(lib.end(), w.dir.begin(), w.dir.end());
    // The list area starts right after the directory, so a count that is too high makes the reader
    // run on into it.
    put32(lib, 10, uint32_t(lib.size()));
    put16(lib, 8, uint16_t(w.list.size()));
    lib.insert(lib.end(), w.list.begin(), w.list.end());
    writefile(d / "lib.krl", lib);
    capture out;
    int ok = krel::loadnam((d / "lib").c_str());
    std::string said = out.text();
    // The messages carry the full path, which differs with each temporary directory; it is
    // shortened to compare with the table. The loop ends because the replacement does not contain
    // the path.
    for (size_t at; (at = said.find(d / "lib.krl")) != std::string::npos;) said.replace(at, (d / "lib.krl").size(), "lib.krl");
    EXPECT_EQ(said, w.said) << w.what;
    // LONGSTR alone is a warning; only BADDIR refuses the library.
    EXPECT_EQ(ok, w.said.find("BADDIR") == std::string::npos ? 1 : 0) << w.what;
    std::string got;
    for (int k = 0; ok && k < krel::objl; k++) {
      const struct krel::obj& o = krel::obj[k];
      char line[128];
      std::snprintf(line, sizeof line, "%s%s %s %s %ld %u %u %u %s %s", k ? "|" : "", o.type, o.name, o.objname,
                    long(o.fpointer), unsigned(o.len), unsigned(o.s), unsigned(o.symidx), o.date, o.time);
      got += line;
    }
    EXPECT_EQ(got, w.entries) << w.what;
    // The stream stays open even after a refused directory, unlike after a refused header.
    ASSERT_NE(krel::libs().file, nullptr) << w.what;
    EXPECT_EQ(std::ftell(krel::libs().file), 26 + w.at) << w.what;
    EXPECT_EQ(std::feof(krel::libs().file) != 0, w.eof) << w.what;
    // Loads add to the table, so each row needs an empty one.
    krtest::reset();
    SetUp();
  }
}

// the reader gives its verdict back: the caller (a run, an inspection, a
// host) decides what a refused library means
TEST_F(Registry, AHeaderOfAnotherVersionIsRefusedWithoutEndingTheProcess) {
  tempdir d;
  writefile(d / "lib.krl", buildlib(taxlib()));
  bytes other = buildlib(taxlib());
  other[0] = 0x14;
  writefile(d / "old.krl", other);
  capture out;
  EXPECT_EQ(krel::loadnam((d / "old").c_str()), 0);
  EXPECT_EQ(out.text(), "\nBADLIB [readhead]:  ERROR");
  // A refused header leaves no stream, entry or registered path, and the next load must work as if
  // it were the first.
  EXPECT_EQ(krel::libs().file, nullptr);
  EXPECT_EQ(krel::objl, 0);
  EXPECT_EQ(krel::libs().objfl, 0);
  EXPECT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  EXPECT_EQ(krel::objl, 3);
}

TEST_F(Registry, LoadingCodeBringsItsModuleInFirstAligned) {
  tempdir d;
  auto entries = taxlib();
  writefile(d / "lib.krl", buildlib(entries));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  krel::omalloc(6);  // so that the module's block does not start on a paragraph
  // Table indexes after sorting: cod calc, cod tax, obj tax.
  int calc = 0, tax = 2;
  ASSERT_STREQ(krel::obj[calc].name, "calc");
  // Only the code is asked for; its module must then be loaded too.
  ASSERT_EQ(krel::loadobjt(calc), 1);
  krel::dos::farptr block = krel::obj[tax].p;
  ASSERT_NE(block, 0u);
  krel::dos::farptr data = krel::objdata(tax);
  EXPECT_EQ(krel::dos::lin(data) % 16, 0u);
  EXPECT_NE(data, block);
  // The gap between the block's start and the aligned data is filled with zeros, as is the byte
  // behind each entry's data.
  for (auto a = block; a != data; a = krel::dos::fpadd(a, 1)) EXPECT_EQ(krel::dos::rd8(a), 0);
  bytes got(412);
  krel::dos::get(got.data(), data, got.size());
  EXPECT_EQ(got, entries[0].data);
  EXPECT_EQ(krel::dos::rd8(krel::dos::fpadd(data, 412)), 0);
  got.resize(96);
  krel::dos::get(got.data(), krel::obj[calc].p, 96);
  EXPECT_EQ(got, entries[2].data);
  EXPECT_EQ(krel::dos::rd8(krel::dos::fpadd(krel::obj[calc].p, 96)), 0);
  // an entry too long for any block of the object space is refused up front
  int32_t free0 = krel::ototal();
  // Entry 1 is the tax code, whose module is already loaded, so a refusal has no reason to change
  // the free space.
  krel::obj[1].len = 65534;
  capture out;
  EXPECT_EQ(krel::loadobjt(1), 0);
  EXPECT_EQ(out.text(), "\nMALLOC [mtbuf,loado]:  ERROR");
  EXPECT_EQ(krel::ototal(), free0);
}

TEST_F(Registry, AnEntryWithoutALibraryFileClosesTheStream) {
  tempdir d;
  writefile(d / "lib.krl", buildlib(taxlib()));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  ASSERT_NE(krel::libs().file, nullptr);
  // Taken beforehand, since libs().file is null afterwards and the descriptor could no longer be
  // checked.
  int fd = fileno(krel::libs().file);
  char t[] = "obj", n[] = "fresh";
  // Makes a table entry by hand that belongs to no library, so loadobjt has no file to read it
  // from and reports an empty name.
  krel::mobj(t, n, 9);
  capture out;
  EXPECT_EQ(krel::loadobjt(krel::objindex("obj", "fresh")), 0);
  EXPECT_EQ(out.text(), "\nFILO [loadobjt]:  P1=''");
  EXPECT_EQ(krel::libs().file, nullptr);
  char c;
  EXPECT_EQ(krel::dos::dread(fd, &c, 1), -1);  // closed, not dropped
}

}  // namespace
