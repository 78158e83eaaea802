/*
 * Runs krel on temporary folders of object modules built from text descriptions, and checks three
 * results together: the printed report, the directory lines in lib.nam and the bytes of lib.tmp.
 * The item list goes into lib.krp and an optional scan list into lib.sca before a run. In lib.tmp
 * the word at 2 is the number of entries and the first entry's data start at 26, so the positions
 * in lib.nam can be checked against the bytes. A run leaves its result in lib.tmp; a test that
 * goes on from it must first rename that file to lib.krl.
 */
#include <cstring>

#include "common.h"
#include "libfixture.h"
#include "pcbuf.h"
#include "mkobj/mkobj.h"
#include "modules.h"

namespace {

using namespace krtest;

// the directory line without its date and time
std::string linehead(const std::string& line) {
  // After seven rounds at stands just past the seventh space, so "obj prog prog 26 112 0 0" is
  // kept without the space that follows. The line needs seven spaces: a failed find gives npos,
  // npos + 1 is 0, and the search would start again at the front.
  size_t at = 0;
  for (int k = 0; k < 7; k++) at = line.find(' ', at) + 1;
  return line.substr(0, at - 1);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  // Only text closed by CR LF counts as a line; a tail without it is dropped, so a directory line
  // that lost its ending shows up as a missing element.
  for (size_t at = 0, e; (e = text.find("\r\n", at)) != std::string::npos; at = e + 2)
    out.push_back(text.substr(at, e - at));
  return out;
}

std::vector<std::string> heads(const std::string& nam) {
  std::vector<std::string> out;
  for (auto& l : lines(nam)) out.push_back(linehead(l));
  return out;
}

// the p-code buffer that the conversion of progdesc must give: header,
// symbol table with code offsets, constant table, then the code pieces
bytes progbuffer() {
  pcbuf d;
  // The code offsets follow from the sizes: header 16 plus five entries of 16 is 96, the constants
  // end at 112, and the pieces of 30 and 12 bytes put the next ones at 142 and 154. X owns no code
  // and keeps 0.
  d.syms = {{"MODULE", 1, 0}, {"PROG", 1, 112}, {"CALC", 1, 142}, {"X", 0, 0}, {"STATICS$", 2, 154}};
  d.consts.assign(16, 0);  // the constant table at 96
  double v = 3.5;
  std::memcpy(d.consts.data(), &v, sizeof v);
  // Pieces go in symbol order, with a different fill byte for each owner, so that swapped pieces
  // would show. The buffer ends at 154 + 8 = 162.
  d.code.insert(d.code.end(), 30, 0x10);
  d.code.insert(d.code.end(), 12, 0x20);
  d.code.insert(d.code.end(), 8, 0x30);
  d.chksum = PCSUM;
  return build(d);
}

TEST(Addition, AModuleBecomesItsObjectProceduresAndStaticsInListOrder) {
  tempdir d;
  mkobj::write(progdesc, d / "prog.obj");
  writefile(d / "lib.krp", "prog\r\n");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\ncreating - lib.krl\n\n       prog.obj new ok\n\nKREL complete \n"),
            std::string::npos)
      << r.out;
  std::string nam = readtext(d / "lib.nam");
  // The obj entry takes the 112 bytes of header, symbols and constants; the code follows at 26 +
  // 112 = 138, then 168 and 180. The last column matches the owner's index in the symbol table,
  // which is why 3, the X without code, is absent.
  EXPECT_EQ(heads(nam), (std::vector<std::string>{"obj prog prog 26 112 0 0", "cod prog prog 138 30 0 1",
                                                    "cod calc prog 168 12 0 2", "sta prog prog 180 8 0 4"}))
      << nam;
  bytes out = readfile(d / "lib.tmp");
  EXPECT_EQ(le16(out, 2), 4);
  EXPECT_EQ(le32(out, 4), 188u);
  // the entries' data, one after the other, are the whole converted buffer
  bytes want = progbuffer();
  // 188 - 26 is 162, the full length of the converted buffer, so nothing lies between the entries'
  // data.
  EXPECT_EQ(bytes(out.begin() + 26, out.begin() + 188), want);
  uint16_t x = xorall(want);
  EXPECT_EQ(x, 0);
}

TEST(Addition, ItemsAreFoundAndReportedOneByOne) {
  tempdir d;
  mkobj::write(progdesc, d / "PROG.OBJ");  // found from the lower-case response file
  mkobj::write(progdesc, d / "prog.cod");  // measured under its own name, read as prog.obj
  writefile(d / "empty.obj", "");
  // One byte more than the 65504 that a later test still gets as far as conversion.
  writefile(d / "big.obj", std::string(65505, 'x'));
  writefile(d / "lib.krp", "Prog none.obj empty twelvecharsx prog.cod prog.obj");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  // One unbroken string, so it also proves the order of the items and that nothing else is printed
  // between them. The item with the long name gets its message but no "Not saved" line.
  EXPECT_NE(r.out.find("\ncreating - lib.krl\n"
                       "\n       prog.obj new ok"
                       "\nFILEO [obj2lib]:  P1='none.obj'\n   none.obj Not saved"
                       "\nZEROLEN [obj2lib]:  P1='empty.obj'\n   empty.obj Not saved"
                       "Name too long,chech input file\n"
                       "\n   prog.cod Not saved"
                       "\n       prog.obj new ok"
                       "\n\nKREL complete \n"),
            std::string::npos)
      << r.out;
  // the module listed twice is written twice; failed items write nothing
  bytes out = readfile(d / "lib.tmp");
  // Two copies of prog at four entries each.
  EXPECT_EQ(le16(out, 2), 8);
  EXPECT_EQ(lines(readtext(d / "lib.nam")).size(), 8u);
  writefile(d / "lib.krp", "big");
  r = runkrel(d, "lib");
  EXPECT_NE(r.out.find("\nTOOBIG [obj2lib]:  P1='big.obj'\n   big.obj Not saved"), std::string::npos) << r.out;
}

TEST(Addition, AnItemOfAnotherExtensionIsMeasuredByItsNameButReadAsTheObjectFile) {
  tempdir d;
  mkobj::write(progdesc, d / "prog.obj");
  // as long as prog.obj, but no object module: only its length may count
  writefile(d / "prog.xyz", std::string(readfile(d / "prog.obj").size(), 'x'));
  writefile(d / "lib.krp", "prog.xyz");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  // No conversion error stands before "Not saved", as one would be expected to if the x bytes had
  // been read as a module.
  EXPECT_NE(r.out.find("\ncreating - lib.krl\n\n   prog.xyz Not saved\n\nKREL complete \n"),
            std::string::npos)
      << r.out;
}

TEST(Addition, AModuleTooLargeForTheObjectSpaceGivesEveryBlockBack) {
  tempdir d;
  // a file of the largest size measured: its block and the work area of its
  // conversion cannot both be had
  bytes big = mkobj::build("seg A 00*60000\nsym M 1\nsym A 1 seg 1\n");
  big.resize(65504, 0);
  writefile(d / "big.obj", big);
  // a module that needs most of the first 64 KB of the object space
  mkobj::write("seg A 00*20000\nsym M 1\nsym A 1 seg 1\n", d / "mid.obj");
  // mid comes after big on purpose: it can only be converted if the blocks taken for big were
  // given back.
  writefile(d / "lib.krp", "big mid");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\nMALLOC [convertobj]:  P1='big'\nNOCONVERT [kern,obj2lib]:  ERROR\n   big.obj Not saved"
                       "\n        mid.obj new ok"),
            std::string::npos)
      << r.out;
}

TEST(Addition, AnObjectFileShorterThanItsAlignmentIsNotConverted) {
  tempdir d;
  // The record itself is well formed: length 2 covers one data byte and the checksum, and the five
  // bytes add up to 0x100. What the file lacks is size, as a p-code header alone takes 16 bytes.
  writefile(d / "t.obj", bytes{0x8A, 0x02, 0x00, 0x00, 0x74});  // MODEND alone
  mkobj::write(progdesc, d / "prog.obj");
  writefile(d / "lib.krp", "t prog");
  result2 r = runkrel2(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\nTOOBIG [convertobj]:  P1='t'\nNOCONVERT [kern,obj2lib]:  ERROR\n   t.obj Not saved"
                       "\n       prog.obj new ok"),
            std::string::npos)
      << r.out;
}

TEST(Addition, FailingItemsGiveTheirModulesBackToTheObjectSpace) {
  tempdir d;
  // about 20 KB a module: five of them would not fit the object space at once
  mkobj::write("seg A 00*20000\nsym M 1\nsym A 1 seg 1\n", d / "big.obj");
  // The copy gives the .cod items the same length as the big.obj that is read for them.
  fs::copy_file(d.path / "big.obj", d.path / "big.cod");
  std::string krp;
  // Eight failures come before the one good item, so a block kept by each of them would use up the
  // space before big.obj has its turn.
  for (int k = 0; k < 8; k++) krp += "big.cod ";
  writefile(d / "lib.krp", krp + "big.obj");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\n   big.cod Not saved\n        big.obj new ok"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MALLOC"), std::string::npos) << r.out;
}

TEST(Addition, AProcedureListTooLongForItsBufferLeavesTheModuleUnsaved) {
  tempdir d;
  std::string desc = "sym MODULE 1\n";
  for (int k = 1; k <= 60; k++) {
    desc += "seg S" + std::to_string(k) + " 01\n";
    // Segment numbers count from 1, so procedure k owns segment k. The names repeat after ten, but
    // the list still gets 60 of them, at ten characters each.
    desc += "sym PROCEDURE" + std::to_string(k % 10) + " 1 seg " + std::to_string(k) + "\n";
  }
  mkobj::write(desc, d / "many.obj");
  mkobj::write(progdesc, d / "prog.obj");
  writefile(d / "lib.krp", "many prog");
  result r = runkrel(d, "lib");
  EXPECT_NE(r.out.find("\nBuffer too small [interp, get_pfnames]:  ERROR\n   many.obj Not saved"
                       "\n       prog.obj new ok"),
            std::string::npos)
      << r.out;
  // The four entries are those of prog: many was converted, yet left none behind.
  EXPECT_EQ(le16(readfile(d / "lib.tmp"), 2), 4);
}

TEST(Addition, AScanListChoosesWhichModulesGetProcedureEntries) {
  tempdir d;
  mkobj::write(progdesc, d / "prog.obj");
  // The added line changes the module's name only; its buffer must still equal progbuffer(), which
  // is compared below.
  mkobj::write(std::string(progdesc) + "module other\n", d / "other.obj");
  writefile(d / "lib.krp", "prog other");
  writefile(d / "lib.sca", "PROG.OBJ\r\n");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\n       prog.obj new ok\n      other.obj new ok"), std::string::npos) << r.out;
  // other is written whole: its object with the constants, then all its code
  EXPECT_EQ(heads(readtext(d / "lib.nam")),
            (std::vector<std::string>{"obj prog prog 26 112 0 0", "cod prog prog 138 30 0 1",
                                      "cod calc prog 168 12 0 2", "sta prog prog 180 8 0 4",
                                      "obj other other 188 112 0 0", "cod other other 300 50 0 0"}));
  bytes out = readfile(d / "lib.tmp");
  EXPECT_EQ(le16(out, 2), 6);
  bytes want = progbuffer();
  // other starts where prog ends, at 188, and its two entries of 112 and 50 bytes run to 350.
  EXPECT_EQ(bytes(out.begin() + 188, out.begin() + 350), want);
  writefile(d / "lib.sca", "prog\r\n");  // without ".obj" nothing is selected
  runkrel(d, "lib");
  // Now both modules are written whole, at two entries each.
  EXPECT_EQ(le16(readfile(d / "lib.tmp"), 2), 4);
}

TEST(Addition, CreateUpdateDeleteCycle) {
  tempdir d;
  mkobj::write(progdesc, d / "prog.obj");
  mkobj::write("seg ALPHA 41*5\nsym MOD 1\nsym ALPHA 1 seg 1\n", d / "alpha.obj");
  writefile(d / "lib.krp", "prog.obj alpha.obj");
  ASSERT_EQ(runkrel(d, "lib").rc, 0);
  // With lib.krl in place the next run updates the library instead of creating it.
  fs::rename(d.path / "lib.tmp", d.path / "lib.krl");
  EXPECT_EQ(heads(readtext(d / "lib.nam")),
            (std::vector<std::string>{"obj prog prog 26 112 0 0", "cod prog prog 138 30 0 1",
                                      "cod calc prog 168 12 0 2", "sta prog prog 180 8 0 4",
                                      "obj alpha alpha 188 48 0 0", "cod alpha alpha 236 5 0 1"}));

  // alpha is rebuilt with a longer procedure; prog is kept as it was
  mkobj::write("seg ALPHA 42*9\nsym MOD 1\nsym ALPHA 1 seg 1\n", d / "alpha.obj");
  writefile(d / "lib.krp", "alpha.obj");
  result r = runkrel(d, "lib");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\nupdating - lib.krl\n\n      alpha.obj will be replaced  \n       prog.obj retained ok"
                       "\n      alpha.obj new ok"),
            std::string::npos)
      << r.out;
  // The retained prog now has its procedures in name order, calc before prog, while the last
  // column keeps their symbol numbers. The lengths still add up to 162, so alpha starts at 188 as
  // before.
  EXPECT_EQ(heads(readtext(d / "lib.nam")),
            (std::vector<std::string>{"obj prog prog 26 112 0 0", "cod calc prog 138 12 0 2",
                                      "cod prog prog 150 30 0 1", "sta prog prog 180 8 0 4",
                                      "obj alpha alpha 188 48 0 0", "cod alpha alpha 236 9 0 1"}));
  bytes updated = readfile(d / "lib.tmp");
  // The first code byte of alpha: 0x41 here would mean that the old procedure was kept.
  EXPECT_EQ(updated[236], 0x42);
  fs::rename(d.path / "lib.tmp", d.path / "lib.krl");

  writefile(d / "lib.krp", "prog.obj");
  // The dash as second argument turns the list into items to delete.
  r = runkrel(d, "lib -");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\n      alpha.obj retained ok\n       prog.obj deleted"), std::string::npos) << r.out;
  EXPECT_EQ(heads(readtext(d / "lib.nam")),
            (std::vector<std::string>{"obj alpha alpha 26 48 0 0", "cod alpha alpha 74 9 0 1"}));
  bytes last = readfile(d / "lib.tmp");
  EXPECT_EQ(le16(last, 2), 2);
  // alpha's 48 + 9 = 57 bytes move from 188 to 26 unchanged; the code offsets inside them count
  // from the module's own start, so they need no adjustment.
  EXPECT_EQ(bytes(last.begin() + 26, last.begin() + 83), bytes(updated.begin() + 188, updated.begin() + 245));
}

}  // namespace
