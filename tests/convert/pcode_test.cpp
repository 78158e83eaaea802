// The accessors of the p-code buffer's layout against a buffer laid out
// with the format's own offsets.
#include "pcode/pcode.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common.h"
#include "pcbuf.h"
#include "support/omalloc.h"

namespace {

using namespace krel;

class Pcode : public krtest::fresh {
 protected:
  dos::farptr buf = 0;
  void SetUp() override {
    fresh::SetUp();
    ASSERT_NE(om_init(100), 0u);
    dos::farptr block = omalloc(200);
    ASSERT_NE(block, 0u);
    buf = dos::fromlin((dos::lin(block) + 15) & ~15u);
    // konst 48 (two symbols), length 0x0123, chksum 0xBEEF; symbol 1 at
    // 32: an 11-byte name with no terminator, symtype 2, a vcb with both words
    krtest::pcbuf d;
    d.syms = {{"", 0, 0}, {"ABCDEFGHIJK", 2, 0x12340056}};
    d.length = 0x0123;
    d.chksum = 0xBEEF;
    krtest::bytes b = krtest::build(d);
    ASSERT_EQ(b.size(), 48u);
    dos::put(buf, b.data(), b.size());
  }
};

TEST_F(Pcode, AccessorsReadTheFieldsWhereTheFormatPutsThem) {
  EXPECT_EQ(pc_konst(buf), 48);
  EXPECT_EQ(pc_length(buf), 0x0123);
  EXPECT_EQ(dos::rd16(dos::fpadd(buf, PCH_CHKSUM)), 0xBEEF);
  dos::farptr rec = pc_record(buf, 1);
  EXPECT_EQ(dos::lin(rec), dos::lin(buf) + 32);
  EXPECT_EQ(vn_symtype(rec), SYM_STATICS);
  EXPECT_EQ(vn_code(rec), 0x0056);
  EXPECT_EQ(vn_vcb(rec), 0x12340056u);
  char name[VN_NAMESIZE + 1];
  std::memset(name, 'x', sizeof name);
  vn_name(name, rec);
  EXPECT_STREQ(name, "ABCDEFGHIJK");  // cut to the field and terminated
}

TEST_F(Pcode, SizesAndCounts) {
  struct {
    uint16_t konst;
    int records;
  } cases[] = {{0, 0}, {15, 0}, {16, 0}, {31, 0}, {32, 1}, {48, 2}, {16 + 16 * 1024, 1024}};
  for (auto c : cases) EXPECT_EQ(pc_records(c.konst), c.records) << c.konst;
  EXPECT_EQ(pc_symsize(0), 16u);
  EXPECT_EQ(pc_symsize(3), 64u);
  EXPECT_EQ(pc_align(0x10000), 0x10000u);
  EXPECT_EQ(pc_align(0x10001), 0x10010u);
  EXPECT_EQ(pc_align(0x1000F), 0x10010u);
  // the code header: content after 22 bytes, symbol paragraph at 4, entry at 14
  EXPECT_EQ(CODEHEAD, 22);
  EXPECT_EQ(CH_CONTENT, 1);
  EXPECT_EQ(CH_SYMPARA, 4);
  EXPECT_EQ(CH_PLANKTON, 14);
}

}  // namespace
