// Modules the conversion refuses: each gets one message and no buffer, and
// nothing is read or written outside a buffer (the sanitizers watch that).
#include <string>

#include "convert/convtest.h"

namespace {

using krtest::conversion;
using krtest::ConvTest;

using krtest::bytes;

// n lines of fmt, "@" standing for the running number
std::string lines(int n, const std::string& fmt) {
  // The number starts at 0, so 254 lines of "seg s@" give s0 to s253. Each line ends in a line
  // feed, which lets a caller append further text directly.
  std::string d;
  for (int i = 0; i < n; i++) {
    std::string l = fmt;
    // Ends because the digits put in for an "@" never contain one.
    for (size_t at; (at = l.find('@')) != std::string::npos;) l.replace(at, 1, std::to_string(i));
    d += l + "\n";
  }
  return d;
}
// With p1 empty the detail is the bare ERROR, so a parameter that is itself empty cannot be
// expected through this helper.
std::string msg(const std::string& code, const std::string& tag, const std::string& p1 = "") {
  return "\n" + code + " " + tag + ":  " + (p1.empty() ? "ERROR" : "P1='" + p1 + "'");
}
// The tag is part of the expected text, so a case also fails when the refusal comes from another
// stage.
const std::string TXT = "[parseobj, parse_txt]";
const std::string NAM = "[parseobj, parse_nam]";
const std::string REC = "[parseobj, nxtorec]";
const std::string BLD = "[bldbuf, p_chkcode]";

struct badcase {
  std::string what, desc;
  // Room handed to the conversion. It must be large enough that the limit under test is met before
  // the buffer is full.
  uint16_t pbsize;
  std::string out;  // empty: converts
};

class BadInput : public ConvTest {
 protected:
  void run(const std::vector<badcase>& cases) {
    for (auto& c : cases) {
      // Nothing is reset between the cases of a table, so each also runs on whatever the one
      // before left behind.
      conversion r = convert(c.desc, c.pbsize);
      EXPECT_EQ(r.out, c.out) << c.what;
      // A refusal must return length 0 and a success must not, whatever was printed.
      EXPECT_EQ(r.len == 0, !c.out.empty()) << c.what;
    }
  }
};

// Each limit is tried on both sides: 63 * 1024 + 1008 is 65,520 and still converts, one byte more
// does not. The symbol cases take a room of 8000 because 256 entries and the 16-byte header
// already need 4,112 bytes.
TEST_F(BadInput, ExpressionArea) {
  run({
      {"1,021 expressions", lines(1021, "expr 01"), 4096, ""},
      {"1,022 expressions", lines(1022, "expr 01"), 4096, msg("MAXEXPR", TXT)},
      {"65,520 bytes of expressions", lines(63, "expr 00*1024") + "expr 00*1008", 4096, ""},
      {"65,521 bytes of expressions", lines(63, "expr 00*1024") + "expr 00*1009", 4096,
       msg("MAXECODE", TXT)},
      {"255 expression symbols", lines(255, "expr 01") + lines(255, "sym $@ 0 expr"), 8000, ""},
      {"256 expression symbols", lines(256, "expr 01") + lines(256, "sym $@ 0 expr"), 8000,
       msg("MAXEXPRSYM", TXT)},
  });
}

TEST_F(BadInput, SegmentIndices) {
  // The last of the 255 is the one segment with data, so the byte 0F in a piece proves that index
  // 255 was resolved.
  std::string segs255 = lines(254, "seg s@") + "seg last 0F\n";
  run({
      {"code segment 255", segs255 + "sym p 0 seg 255", 4096, ""},
      {"code segment 256", segs255 + "seg over 01\nsym p 0 seg 255", 4096,
       msg("MAXSEGMENTS", TXT, "256")},
      {"fixup to segment 300", "seg a 01\nsym p 0 seg 300", 4096, msg("MAXSEGMENTS", TXT, "300")},
      {"fixup to segment 0", "seg a 01\nsym p 0 seg 0", 4096, msg("BADSEGIDX", TXT, "0")},
      {"fixup to segment 1024", "seg a 01\nsym p 0 seg 1024", 4096, msg("BADSEGIDX", TXT, "1024")},
      {"data of segment 0", "raw A0 00 0000 01", 4096, msg("BADSEGIDX", TXT, "0")},
      {"data of segment 1024", "raw A0 8400 0000 01", 4096, msg("BADSEGIDX", TXT, "1024")},
  });
  // the symbol of the 255th segment owns its code
  conversion c = convert(segs255 + "sym p 0 seg 255");
  EXPECT_EQ(c.piece(0, 1), bytes{0x0F});
}

// Offsets in raw records are low byte first: FC3F is 16,380, and 8 bytes from there end at 16,388,
// past 1,024 entries of 16. The room of 16,500 keeps the buffer from being the limit there. Two
// symbols need 16 + 32 bytes, more than 40.
TEST_F(BadInput, DataOutsideItsRoom) {
  // without code segments: EXPR is segment 1, SYMBOLS 2, CONSTANTS 3
  run({
      {"symbols past 1,024 entries in the 1,024th", "raw A0 02 FC3F 0000000000000000", 16500,
       msg("BADOFFSET", TXT, "SYMBOLS")},
      {"symbols past the output buffer", "sym a 0\nsym b 0", 40, msg("BADOFFSET", TXT, "SYMBOLS")},
      {"constants past the constant area", "raw A0 03 FE1F 00000000", 4096,
       msg("BADOFFSET", TXT, "CONSTANTS")},
  });
}

// A data record adds 7 bytes to its data: type, two of length, segment index, two of offset and
// the checksum, so 4089 makes 4,096. A fixup's offset is the low ten bits of its first two bytes:
// C40C is 12, the vcb of the first entry, C405 is 5, and C41C is 28, in a second entry that does
// not exist.
TEST_F(BadInput, Records) {
  run({
      {"record of 4,096 bytes", "opt ledata 4089\nseg a 00*4089", 8000, ""},
      {"record of 4,097 bytes", "opt ledata 4090\nseg a 00*4090", 8000, msg("LONGREC", REC)},
      {"LEDATA without offset", "raw A0 01", 4096, msg("SHORTREC", TXT, "LEDATA")},
      {"name past its record", "raw 96 05 4142", 4096, msg("SHORTREC", NAM, "LNAMES")},
      {"SEGDEF without name index", "raw 96 0141\nraw 98 280000", 4096,
       msg("SHORTREC", NAM, "SEGDEF")},
      // raw records follow the last SYMBOLS record when there are no constants
      {"fixup without its target", "sym p 0\nraw 9C C40C54", 4096, msg("BADFIXUP", TXT)},
      {"thread without its index", "sym p 0\nraw 9C 40", 4096, msg("BADFIXUP", TXT)},
      {"fixup off the vcb", "sym p 0\nraw 9C C40554 01", 4096, msg("BADFIXUP", TXT)},
      {"fixup past the record's data", "sym p 0\nraw 9C C41C54 01", 4096, msg("BADFIXUP", TXT)},
  });
}

TEST_F(BadInput, FileEndsInsideARecord) {
  bytes obj = mkobj::build("seg a 0102\nsym p 0 seg 1\n");
  // The whole image must convert first, so that the failure below can come from the cut alone.
  ASSERT_EQ(convertbytes(obj).out, "");
  bytes cut(obj.begin(), obj.end() - 2);  // half a MODEND
  EXPECT_EQ(convertbytes(cut).out, msg("EOFREC", REC));
  bytes nomodend = mkobj::build("opt nomodend\nseg a 0102\nsym p 0 seg 1\n");
  nomodend.pop_back();  // the last FIXUPP loses its checksum
  conversion c = convertbytes(nomodend);
  EXPECT_EQ(c.out, msg("EOFREC", REC));
  EXPECT_EQ(c.len, 0);
}

TEST_F(BadInput, SymbolsThatNameNoPiece) {
  run({
      {"segment without data", "seg a 01\nseg b\nsym x 0 seg 2", 4096, msg("NOCODE", BLD, "x")},
      {"segment not in the module", "seg a 01\nsym x 0 seg 2", 4096, msg("NOCODE", BLD, "x")},
      {"start after the next segment's", "opt reverse\nseg a 01\nseg b 02\nsym x 0 seg 1", 4096,
       msg("NOCODE", BLD, "x")},
      {"more $ symbols than expressions", "expr 01\nsym $1 0 expr\nsym $2 0 expr", 4096,
       msg("NOCODE", BLD, "$2")},
  });
}

TEST_F(BadInput, NothingIsTakenFromTheModuleBefore) {
  // the starts of segment 2 and expression 2 of the first module would lie
  // inside the code of the second
  ASSERT_EQ(convert("seg a 01\nseg b 02\nseg c 03\nsym x 0 seg 2\n").out, "");
  // A start of 1 kept for segment 2 would fall on the second byte of a's code.
  EXPECT_EQ(convert("seg a 0101\nseg b\nseg c 03\nsym x 0 seg 2\n").out, msg("NOCODE", BLD, "x"));
  ASSERT_EQ(convert("expr 01\nexpr 02\nsym $1 0 expr\nsym $2 0 expr\n").out, "");
  EXPECT_EQ(convert("expr 0102\nsym $1 0 expr\nsym $2 0 expr\n").out, msg("NOCODE", BLD, "$2"));
  // a module without LNAMES has none of the named segments of the one before
  ASSERT_EQ(convert("sym x 0\n").symsize, 32);
  // The length 20 counts the index, two offset bytes, 16 data bytes and the checksum; the resize
  // adds the 3 bytes before them.
  bytes ledata = {0xA0, 20, 0, 0x02, 0x00, 0x00};  // 16 bytes at offset 0 of segment 2
  ledata.resize(3 + 20, 0);
  conversion c = convertbytes(ledata);
  EXPECT_EQ(c.out, "");
  // Just the header: taken as SYMBOLS, the 16 bytes would have counted as one entry and made 32.
  EXPECT_EQ(c.symsize, 16);
}

TEST_F(BadInput, SegmentWithoutDataBetweenTwo) {
  // The empty segment still uses up index 2, so y has to name 3.
  conversion c = convert("seg a 0102\nseg b\nseg c 03\nsym x 0 seg 1\nsym y 0 seg 3\n");
  ASSERT_EQ(c.out, "");
  EXPECT_EQ(c.piece(0, 2), (bytes{0x01, 0x02}));
  EXPECT_EQ(c.piece(1, 1), bytes{0x03});
  // Header, two symbol entries of 16, then 2 + 1 bytes of code; b adds nothing.
  EXPECT_EQ(c.len, 16 + 32 + 3);
}

}  // namespace
