#include "platform/mem.h"

#include "common.h"

namespace {

using namespace krel::dos;
using krtest::fresh;

using Memory = fresh;

TEST_F(Memory, FarPointersAreSegmentHighOffsetLowAndCompareLinearly) {
  farptr p = mkfp(0x1234, 0x0025);
  EXPECT_EQ(p, 0x12340025u);
  EXPECT_EQ(lin(p), 0x12365u);
  EXPECT_EQ(norm(p), mkfp(0x1236, 0x0005));
  EXPECT_EQ(fpcmp(mkfp(0x1000, 0x0010), mkfp(0x1001, 0)), 0);
  EXPECT_LT(fpcmp(mkfp(0x1000, 0xFFFF), mkfp(0x2000, 0)), 0);
  EXPECT_EQ(fpadd(mkfp(0x1000, 0xFFF0), 0x20), mkfp(0x2001, 0));
  EXPECT_EQ(fpadd(mkfp(0x2000, 0), -1), mkfp(0x1FFF, 0xF));
}

TEST_F(Memory, ReadsAndWritesAreLittleEndianOffsetThenSegment) {
  farptr p = mkfp(0x2000, 4);
  wr32(p, mkfp(0xABCD, 0x1234));
  EXPECT_EQ(rd8(p), 0x34);
  EXPECT_EQ(rd8(fpadd(p, 1)), 0x12);
  EXPECT_EQ(rd16(fpadd(p, 2)), 0xABCD);
  // the same byte through two spellings of one address
  wr8(mkfp(0x2001, 0), 0x5A);
  EXPECT_EQ(rd8(mkfp(0x2000, 0x10)), 0x5A);
}

TEST_F(Memory, AccessOutsideOneMebibyteAborts) {
  EXPECT_DEATH(rd8(mkfp(0xFFFF, 0x0010)), "outside 1 MiB");
  EXPECT_DEATH(wr16(fromlin(MEMSIZE - 1), 0), "outside 1 MiB");
}

TEST_F(Memory, AllocationServiceReportsTheLargestFreeBlock) {
  setrange(0x1000, 0x1100);  // 256 paragraphs
  uint16_t largest = 0;
  uint16_t a = dosalloc(0x40, &largest);
  uint16_t b = dosalloc(0x40, &largest);
  EXPECT_EQ(a, 0x1000);
  EXPECT_EQ(b, 0x1040);
  EXPECT_TRUE(dosfree(a));
  EXPECT_EQ(dosalloc(0xFFFF, &largest), 0);
  EXPECT_EQ(largest, 0x80);  // the tail beats the freed 0x40 at the front
  EXPECT_EQ(dosalloc(0x30, nullptr), 0x1000);  // first fit
  EXPECT_EQ(dosalloc(0x81, &largest), 0);
  EXPECT_EQ(largest, 0x80);
}

}  // namespace
