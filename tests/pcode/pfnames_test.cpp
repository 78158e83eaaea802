// The code block listing of a p-code buffer.
#include "pcode/pfnames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/convtest.h"
#include "pcbuf.h"
#include "support/omalloc.h"

namespace {

using krtest::conversion;
using krtest::ConvTest;

// One symbol record as these tests need it; make adds the symtype, which is the same for each.
struct sym {
  std::string name;  // at most 11 bytes are written
  // Zero means that the symbol has no code block, and the listing passes over it.
  uint16_t code;     // low word of vcb
};

class Pfnames : public testing::Test {
 protected:
  krel::dos::farptr pbuff = 0;
  std::string out;

  void SetUp() override {
    krtest::reset();
    ASSERT_NE(krel::om_init(100), 0u);
  }
  // a buffer whose symbol table holds syms (entry 0 first)
  void make(const std::vector<sym>& syms, uint16_t length) {
    // 16 bytes of header, 16 for each record, and 16 spare because rounding up can skip as many as
    // 15.
    krel::dos::farptr block = krel::omalloc(uint16_t(32 + 16 * syms.size()));
    // Moves the start up to a multiple of 16: a linear address ending in 3 goes on to the next one
    // ending in 0.
    pbuff = krel::dos::fromlin((krel::dos::lin(block) + 15) & ~15u);
    krtest::pcbuf d;
    for (const sym& s : syms) d.syms.push_back({s.name, 0x21, s.code});  // a symtype that is no terminator
    // The header may claim far more than is stored: sizes are worked out from offsets and this
    // length, so no code bytes are needed behind the records.
    d.length = length;
    krtest::bytes b = krtest::build(d);
    krel::dos::put(pbuff, b.data(), b.size());
  }
  const char* list(uint16_t nsize) {
    // Eight guard bytes follow the area handed to get_pfnames, and the loop below checks that they
    // are unchanged.
    namebuf.assign(nsize + 8, '\x7f');
    testing::internal::CaptureStdout();
    const char* r = krel::get_pfnames(pbuff, namebuf.data(), nsize);
    out = testing::internal::GetCapturedStdout();
    // nothing is written beyond the area
    for (size_t i = nsize; i < namebuf.size(); i++) EXPECT_EQ(namebuf[i], '\x7f');
    return r;
  }
  std::vector<char> namebuf;
};

const char* const SMALL = "\nBuffer too small [interp, get_pfnames]:  ERROR";

TEST_F(Pfnames, ListsEveryBlockButEntryZero) {
  make({{"module", 99}, {"main", 400}, {"data", 0}, {"calc", 650}, {"STATICS$", 700}}, 900);
  const char* r = list(krel::PFLISTSIZE);
  ASSERT_NE(r, nullptr);
  // A block ends where the next one starts, the last at the header's length: 650 - 400 = 250, 700
  // - 650 = 50, 900 - 700 = 200. data has no code but still counts as record 2, so calc is 3.
  EXPECT_STREQ(r, " main 1 400 250 calc 3 650 50 STATICS$ 4 700 200 ");
  EXPECT_EQ(out, "");
}

TEST_F(Pfnames, NoBlocksGiveOneBlank) {
  make({{"module", 0}, {"a", 0}}, 48);
  EXPECT_STREQ(list(2), " ");
}

TEST_F(Pfnames, OnlyBlockInRecordFive) {
  make({{"m", 0}, {"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"last", 120}}, 130);
  EXPECT_STREQ(list(100), " last 5 120 10 ");
}

TEST_F(Pfnames, OffsetsFrom32768AreNegative) {
  make({{"m", 0}, {"far", 33000}}, 33010);
  // The offset prints as a signed word, 33000 - 65536 = -32536, while the size still comes out as
  // 33010 - 33000 = 10.
  EXPECT_STREQ(list(100), " far 1 -32536 10 ");
}

TEST_F(Pfnames, RoomForOneBlock) {
  make({{"m", 0}, {"main", 400}}, 450);
  // The first blank, 4 for the name and 22 for the rest of its group make 27, and the zero byte
  // makes 28. The text itself takes only 15, so room is judged by a fixed reserve and not by the
  // digits written.
  EXPECT_STREQ(list(28), " main 1 400 50 ");
  EXPECT_EQ(out, "");
  EXPECT_EQ(list(27), nullptr);
  EXPECT_EQ(out, SMALL);
}

TEST_F(Pfnames, TooSmallKeepsTheCompleteBlocks) {
  make({{"m", 0}, {"a", 40000}, {"b", 50000}}, 60000);
  // after " a 1 -25536 10000 " (18 bytes) the group of b needs 1 + 22 more
  EXPECT_EQ(list(41), nullptr);
  EXPECT_EQ(out, SMALL);
  // Even after the failure the area holds a terminated string that ends with the last complete
  // block.
  EXPECT_STREQ(namebuf.data(), " a 1 -25536 10000 ");
  EXPECT_STREQ(list(42), " a 1 -25536 10000 b 2 -15536 10000 ");
}

TEST_F(Pfnames, NamesThatCannotBeListed) {
  const std::string bad = "\nBADNAME [interp, get_pfnames]:  P1='";
  struct {
    std::string name, out;
  } cases[] = {
      {"ELEVENCHARS", bad + "ELEVENCHARS' P2='2'"},  // no NUL in the name field
      {std::string("\0x", 2), bad + "' P2='2'"},     // empty
      {"two words", bad + "two words' P2='2'"},
      {"TENCHARSOK", ""},
  };
  for (auto& c : cases) {
    make({{"m", 0}, {"a", 100}, {c.name, 200}}, 300);
    const char* r = list(krel::PFLISTSIZE);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(r == nullptr, !c.out.empty()) << c.name;
  }
  // Looks at what the last round of the loop left, so the good name has to stay the last case.
  EXPECT_STREQ(namebuf.data(), " a 1 100 100 TENCHARSOK 2 200 100 ");
}

class PfnamesOfConverted : public ConvTest {};

TEST_F(PfnamesOfConverted, ListsTheConvertedModule) {
  conversion c = convert(
      "seg main 01020304\nseg sub 0506\n"
      "sym prog 0\nsym main 1 seg 1\nsym x 2\nsym sub 3 seg 2\nsym STATICS$ 4 seg 1\n");
  ASSERT_EQ(c.out, "");
  krel::dos::farptr p = krel::omalloc(uint16_t(c.len + 16));
  krel::dos::farptr pbuff = krel::dos::fromlin((krel::dos::lin(p) + 15) & ~15u);
  krel::dos::put(pbuff, c.buf.data(), c.len);
  char names[krel::PFLISTSIZE];
  ASSERT_NE(krel::get_pfnames(pbuff, names, sizeof names), nullptr);
  // The header and five records take 16 + 5 * 16 = 96 bytes, where main starts. STATICS$ names
  // segment 1 again and gets a copy of its own at 102; x has no segment and is left out.
  EXPECT_STREQ(names, " main 1 96 4 sub 3 100 2 STATICS$ 4 102 4 ");
}

}  // namespace
