// Reading object modules: limits, record delivery, segment names, fixups.
#include "convert/parseobj.h"

#include <string>

#include "convert/convtest.h"

namespace {

using krtest::conversion;
using krtest::ConvTest;

using krtest::bytes;

class Parseobj : public ConvTest {};

std::string syms(int n, const std::string& owner = "") {
  std::string d;
  for (int i = 0; i < n; i++) d += "sym s" + std::to_string(i) + " 0 " + owner + "\n";
  return d;
}
std::string consts(int n) {
  std::string d;
  for (int i = 0; i < n; i++) d += "const num " + std::to_string(i) + "\n";
  return d;
}
const std::string TXT = " [parseobj, parse_txt]:  ERROR";

TEST_F(Parseobj, LimitsAtAndOneOver) {
  struct {
    std::string desc;
    uint16_t pbsize;
    std::string out;
  } cases[] = {
      {syms(1024), 16 + 16 * 1024 + 1, ""},
      {syms(1025), 16 + 16 * 1025 + 1, "\nMAXSYMBOLS" + TXT},
      {consts(512), 16 + 16 * 512 + 1, ""},
      {consts(513), 16 + 16 * 513 + 1, "\nMAXCONSTANTS" + TXT},
      // p-code filling the work area is read; the buffer then cannot hold it
      {"seg a 00*300\nsym p 0 seg 1\n", 300, "\nTOOBIG [convertobj]:  P1='"},
      {"seg a 00*300\nsym p 0 seg 1\n", 299, "\nMAXPCODE" + TXT},
  };
  for (auto& t : cases) {
    conversion c = convert(t.desc, t.pbsize);
    EXPECT_EQ(c.out.substr(0, t.out.size()), t.out) << t.desc.substr(0, 40);
    if (t.out.empty()) {
      EXPECT_EQ(c.out, "");
    }
    EXPECT_EQ(c.len != 0, t.out.empty());
  }
  // the accepted limits give full tables
  EXPECT_EQ(convert(syms(1024), 16 + 16 * 1024 + 1).symsize, 16 + 16 * 1024);
  EXPECT_EQ(convert(consts(512), 16 + 16 * 512 + 1).w16(12), 16 + 16 * 512);
}

// record layout of a module file: [start, end) of every record
std::vector<std::pair<size_t, size_t>> records(const bytes& b) {
  std::vector<std::pair<size_t, size_t>> r;
  for (size_t p = 0; p + 3 <= b.size(); p += 3 + size_t(b[p + 1] | (b[p + 2] << 8)))
    r.push_back({p, p + 3 + size_t(b[p + 1] | (b[p + 2] << 8))});
  return r;
}

TEST_F(Parseobj, RecordsAcrossTheInputBufferEnd) {
  const std::string desc =
      "opt ledata 100\n"
      "seg a 11*3000\nseg b 22*2500\nseg c 33*2900\n"
      "expr 4444\nexpr 55*150\n"
      "sym pa 1 seg 1\nsym $1 0 expr\nsym pc 1 seg 3\nsym $2 0 expr\nsym pb 1 seg 2\n" +
      syms(20) + consts(12);
  conversion base = convert(desc, 16000);
  ASSERT_EQ(base.out, "");
  EXPECT_EQ(base.piece(0, 3000), bytes(3000, 0x11));
  EXPECT_EQ(base.piece(2, 2900), bytes(2900, 0x33));
  EXPECT_EQ(base.piece(4, 2500), bytes(2500, 0x22));
  EXPECT_EQ(base.piece(3, 150), bytes(150, 0x55));

  // shift the records over the end of the first buffer load: some record
  // must straddle it, some must end in its last 3 bytes
  bool straddles = false, endsinlast3 = false;
  for (int pad = 0; pad <= 110; pad++) {
    bytes obj = mkobj::build("opt pad " + std::to_string(pad) + "\n" + desc);
    ASSERT_GT(obj.size(), 2u * krel::OBSIZE);
    for (auto [s, e] : records(obj)) {
      straddles |= s < 4096 && e > 4096;
      endsinlast3 |= e > 4093 && e <= 4096;
    }
    conversion c = convertbytes(obj, 16000);
    ASSERT_EQ(c.out, "") << "pad " << pad;
    ASSERT_EQ(c.buf, base.buf) << "pad " << pad;
  }
  EXPECT_TRUE(straddles);
  EXPECT_TRUE(endsinlast3);
}

TEST_F(Parseobj, IrregularButSoundFilesGiveTheSameBuffer) {
  const std::string desc =
      "seg a 0102\nseg b 030405\nexpr 0607\nexpr 08\n"
      "sym p 1 seg 2\nsym $1 2 expr\nsym x 3 ext\nsym q 4 seg 1\nsym $2 5 expr\nsym z 6\n"
      "const str abc\n";
  conversion base = convert(desc);
  ASSERT_EQ(base.out, "");
  ASSERT_EQ(base.len, 16 + 16 * 6 + 16 + 3 + 2 + 2 + 1);
  // the external fixup (0x56) leaves its entry without code
  EXPECT_EQ(base.w16(16 + 2 * 16 + 12), 0);
  EXPECT_EQ(base.piece(3, 2), (bytes{0x01, 0x02}));

  const char* variants[] = {
      "opt nomodend\n",              // ends with the file
      "opt fixups 4\n",              // several fixups per FIXUPP record
      "opt fixups 6\nopt thread\n",  // ... after THREAD subrecords
      "opt ledata 24\n",             // SYMBOLS records split inside entries
      "opt ledata 7\nopt thread\nopt fixups 2\n",
      "opt emptyname\n",         // an empty first name is not EXPR
      "extra OTHER 99999999\n",  // a segment above SYMBOLS
      "raw 88 0000 414243\n",    // a record of no interest
  };
  for (const char* v : variants) {
    conversion c = convert(std::string(v) + desc);
    EXPECT_EQ(c.out, "") << v;
    EXPECT_EQ(c.buf, base.buf) << v;
  }
}

TEST_F(Parseobj, SymbolCountFollowsTheExtentOfTheData) {
  // records of 24 bytes hold one and a half entries each
  conversion c = convert("opt ledata 24\nseg a 0A\nsym a 0\nsym b 0\nsym c 0 seg 1\n");
  ASSERT_EQ(c.out, "");
  EXPECT_EQ(c.symsize, 16 + 16 * 3);
  EXPECT_EQ(c.piece(2, 1), bytes{0x0A});
  // the limit applies to that count: 1,025 entries in records of 1,000 bytes
  conversion over = convert("opt ledata 1000\n" + syms(1025), 17000);
  EXPECT_EQ(over.out, "\nMAXSYMBOLS" + TXT);
}

TEST_F(Parseobj, SegmentNames) {
  // "EX" comes first in LNAMES: its segment holds the expressions, and the
  // segment named EXPR is then one more code segment
  conversion ex = convert("seg EX 0102\nexpr 0A0B\nsym $e 0 expr\nsym c 0 seg 2\n");
  ASSERT_EQ(ex.out, "");
  EXPECT_EQ(ex.piece(0, 2), (bytes{0x01, 0x02}));
  EXPECT_EQ(ex.piece(1, 2), (bytes{0x0A, 0x0B}));

  // without a segment named exactly SYMBOLS there are no symbols and no
  // code; constants are still taken
  for (const char* name : {"SYMBOLSX", "SYMBOL", "symbols"}) {
    conversion c =
        convert(std::string("name symbols ") + name + "\nseg a 0102\nsym p 0 seg 1\nconst str k\n");
    EXPECT_EQ(c.out, "") << name;
    EXPECT_EQ(c.len, 32) << name;
    EXPECT_EQ(c.w16(0), 16) << name;
    EXPECT_EQ(c.buf[16], 'k') << name;
  }
}

}  // namespace
