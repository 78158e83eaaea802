#include "support/omalloc.h"

#include "common.h"

namespace {

using namespace krel;
using krtest::fresh;

// headers and free space are the allocator's own: read them as it does
uint16_t header(dos::farptr data) {
  dos::rawaccess raw;
  return dos::rd16(dos::fpadd(data, -2));
}

class Arena : public fresh {
 protected:
  void SetUp() override {
    fresh::SetUp();
    ASSERT_NE(om_init(100), 0u);
  }
};

TEST_F(Arena, StartsAsTwoFreeBlocksCutAt64K) {
  EXPECT_EQ(ototal(), 102396);
  EXPECT_EQ(om().osize, 102400);
  EXPECT_EQ(dos::lin(om().oend) - dos::lin(om().ospace), 102400u);
  EXPECT_EQ(header(dos::fpadd(om().ospace, 2)), 0xFFFF);
  EXPECT_EQ(header(dos::fpadd(om().ospace, 65538)), 36862 | 1);
  EXPECT_EQ(om().ofreechn, dos::fpadd(om().ospace, 2));
}

TEST_F(Arena, SizesAreRoundedToEvenAndZeroOrTooLargeFail) {
  EXPECT_EQ(omalloc(0), 0u);
  EXPECT_EQ(omalloc(65535), 0u);
  EXPECT_EQ(ototal(), 102396);
  dos::rawaccess raw;
  dos::fill(dos::fpadd(om().ospace, 2), 0xEE, 6);  // stale bytes must be cleared
  dos::farptr p = omalloc(5);
  ASSERT_EQ(p, dos::fpadd(om().ospace, 2));
  EXPECT_EQ(header(p), 6);
  for (int k = 0; k < 6; k++) EXPECT_EQ(dos::rd8(dos::fpadd(p, k)), 0);
  EXPECT_EQ(ototal(), 102396 - 6 - 2);
  EXPECT_EQ(om().ofreechn, dos::fpadd(p, 8));
}

TEST_F(Arena, ExactFitTakesTheBlockAndTwoLessLeavesABareHeader) {
  dos::farptr big = omalloc(65534);
  ASSERT_EQ(big, dos::fpadd(om().ospace, 2));
  EXPECT_EQ(ototal(), 36862);
  dos::farptr p = omalloc(36860);  // two bytes smaller than the block
  ASSERT_EQ(p, dos::fpadd(om().ospace, 65538));
  EXPECT_EQ(ototal(), 0);
  EXPECT_EQ(header(dos::fpadd(p, 36862)), 1);  // free block of 0 bytes
  EXPECT_EQ(omalloc(2), 0u);
}

TEST_F(Arena, FreedNeighboursMergeOnlyWhenASearchNeedsThem) {
  dos::farptr a = omalloc(100), b = omalloc(100), c = omalloc(100);
  ASSERT_TRUE(a && b && c);
  int32_t before = ototal();
  EXPECT_EQ(ofree(b), 1);
  EXPECT_EQ(ofree(a), 1);
  EXPECT_EQ(om().ofreechn, a);  // freeing below the search start moves it down
  EXPECT_EQ(ototal(), before + 200);
  EXPECT_EQ(header(a), 101);  // still two blocks
  EXPECT_EQ(header(b), 101);
  dos::farptr m = omalloc(150);  // needs both: merged, one header reclaimed
  EXPECT_EQ(m, a);
  EXPECT_EQ(ototal(), before + 200 + 2 - 150 - 2);
  EXPECT_EQ(ofree(0), 0);
}

TEST_F(Arena, FreeingAboveTheSearchStartLeavesIt) {
  dos::farptr a = omalloc(10), b = omalloc(10);
  ofree(a);
  ASSERT_EQ(om().ofreechn, a);
  ofree(b);
  EXPECT_EQ(om().ofreechn, a);
}

TEST_F(Arena, APairTooLargeForOneBlockIsRecutAt65534) {
  dos::farptr x = omalloc(30000), y = omalloc(35532), z = omalloc(36862);
  ASSERT_TRUE(x && y && z);  // y ends the first 64 KB chunk, z fills the second
  ofree(y);
  ofree(z);
  ASSERT_EQ(ototal(), 35532 + 36862);
  EXPECT_EQ(omalloc(36000), y);  // y alone is too small: merged with z, recut
  EXPECT_EQ(header(y), 36000);
  dos::farptr second = dos::fpadd(y, 65536);
  EXPECT_EQ(header(second), (35532 + 36862 + 2 - 65536) | 1);
  EXPECT_EQ(header(dos::fpadd(y, 36002)), (65534 - 36000 - 2) | 1);
  EXPECT_EQ(ototal(), 35532 + 36862 - 36000 - 2);
}

// While a refused access is pending the memory makes none: the allocator
// neither finds a block nor changes a header, and once the fault is taken
// the arena is as it was.
TEST_F(Arena, NothingIsTakenOrFreedWhileAFaultIsPending) {
  dos::farptr a = omalloc(10);
  ASSERT_TRUE(a);
  dos::farptr next = om().ofreechn;
  uint16_t after = header(next);
  int32_t free = ototal();
  {
    dos::faultguard guard;
    dos::rd8(dos::mkfp(0xFFFF, 0x0010));  // outside the 1 MiB
    ASSERT_TRUE(dos::faulted());
    EXPECT_EQ(otake(20), 0u);
    ofree(a);
    ASSERT_TRUE(dos::takefault(nullptr));
  }
  EXPECT_EQ(header(a), 10) << "a header changed while the fault was pending";
  EXPECT_EQ(header(next), after);
  EXPECT_EQ(ototal(), free);
  EXPECT_EQ(omalloc(20), next);
}

TEST(ArenaStart, FallsBackToHalfTheLargestBlockThenFails) {
  krtest::reset();
  dos::setrange(0x1000, 0x1000 + 50 * 64);  // 50 KB free: 100 KB cannot be had
  ASSERT_NE(om_init(100), 0u);
  EXPECT_EQ(om().osize, 25 * 1024);
  EXPECT_EQ(ototal(), 25 * 1024 - 2);
  krtest::reset();
  dos::setrange(0x1000, 0x1000 + 100);  // under 2 KB: half is 0 KB
  EXPECT_EQ(om_init(100), 0u);
  EXPECT_EQ(om().ospace, 0u);
  EXPECT_EQ(omalloc(2), 0u);
  krtest::reset();
}

}  // namespace
