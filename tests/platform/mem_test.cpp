#include "platform/mem.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common.h"
#include "support/omalloc.h"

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
  ASSERT_EQ(dosalloc(0x20, nullptr), 0x1000);
  farptr p = mkfp(0x1000, 4);
  wr32(p, mkfp(0xABCD, 0x1234));
  EXPECT_EQ(rd8(p), 0x34);
  EXPECT_EQ(rd8(fpadd(p, 1)), 0x12);
  EXPECT_EQ(rd16(fpadd(p, 2)), 0xABCD);
  // the same byte through two spellings of one address
  wr8(mkfp(0x1001, 0), 0x5A);
  EXPECT_EQ(rd8(mkfp(0x1000, 0x10)), 0x5A);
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

// The allocation service against a first fit that walks every block from
// the bottom, over long mixed sequences of requests, frees and range changes:
// the same segments, the same largest blocks.
TEST_F(Memory, AllocationServiceGivesWhatAFullFirstFitWalkGives) {
  struct model {
    std::map<uint32_t, uint32_t> used;
    uint32_t lo = CONV_LO, hi = CONV_HI;
    uint16_t alloc(uint16_t paras, uint16_t* largest) {
      uint32_t best = 0, from = lo;
      for (auto& [seg, len] : used) {
        uint32_t gap = seg > from ? seg - from : 0;
        best = std::max(best, gap);
        if (paras && gap >= paras) break;
        from = seg + len;
      }
      auto next = used.lower_bound(from);
      if (paras && from + paras <= hi && (next == used.end() || next->first >= from + paras)) {
        used[from] = paras;
        return uint16_t(from);
      }
      best = std::max(best, hi > from ? hi - from : 0);
      if (largest) *largest = uint16_t(std::min(best, 0xFFFFu));
      return 0;
    }
  } m;
  uint32_t seed = 7;
  auto next = [&](uint32_t n) { return (seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF, seed % n; };
  std::vector<uint16_t> held;
  for (int step = 0; step < 20000; step++) {
    uint32_t what = next(100);
    if (what < 55) {
      uint16_t paras = uint16_t(what < 40 ? 1 + next(3) : what < 53 ? 1 + next(400) : 1 + next(0x9000));
      uint16_t lg = 0, lgm = 0;
      uint16_t got = dosalloc(paras, &lg), want = m.alloc(paras, &lgm);
      ASSERT_EQ(got, want) << "step " << step << " paras " << paras;
      if (got) held.push_back(got);
      else ASSERT_EQ(lg, lgm) << "step " << step;
    } else if (what < 97 && !held.empty()) {
      size_t k = next(uint32_t(held.size()));
      ASSERT_TRUE(dosfree(held[k]));
      m.used.erase(held[k]);
      held.erase(held.begin() + long(k));
    } else if (what == 99) {
      uint16_t lo = uint16_t(CONV_LO + next(4) * 0x100), hi = uint16_t(CONV_HI - next(4) * 0x800);
      setrange(lo, hi);
      m.lo = lo, m.hi = hi;
    } else {
      uint16_t lg = 0, lgm = 0;
      ASSERT_EQ(dosalloc(0, &lg), m.alloc(0, &lgm));
      ASSERT_EQ(lg, lgm) << "step " << step;
    }
  }
}

// ---- checked mode: every access must lie inside one live block ----

class CheckedMemory : public fresh {
 protected:
  void SetUp() override {
    fresh::SetUp();
    if (!checked()) GTEST_SKIP() << "built without the checked memory";
    ASSERT_NE(krel::om_init(100), 0u);
    a = krel::omalloc(100);
    b = krel::omalloc(7);
    c = krel::omalloc(40);
    ASSERT_TRUE(a && b && c);
    seg = dosalloc(2, nullptr);
    ASSERT_NE(seg, 0);
  }
  farptr a = 0, b = 0, c = 0;
  uint16_t seg = 0;
};

TEST_F(CheckedMemory, AccessesInsideLiveBlocksPass) {
  fill(a, 1, 100);
  wr8(fpadd(b, 6), 2);
  wr32(fpadd(c, 36), 3);
  move(c, a, 40);
  uint8_t buf[32];
  get(buf, mkfp(seg, 0), 32);
  put(mkfp(seg, 0), buf, 32);
  EXPECT_EQ(rd8(c), 1);
  EXPECT_EQ(rd32(fpadd(c, 36)), 0x01010101u);
  put(fpadd(a, 10), "abc", 4);
  EXPECT_EQ(fstrlen(fpadd(a, 10)), 3u);
  // blocks freed and taken again are live again
  krel::ofree(b);
  farptr again = krel::omalloc(7);
  ASSERT_EQ(again, b);
  wr8(fpadd(again, 6), 4);
}

// one access each that leaves its block, and what the report must name
struct stray {
  const char* what;
  void (*act)(farptr a, farptr b, farptr c, uint16_t seg);
  const char* report;
};

const stray strays[] = {
    {"read_one_past_the_end",
     [](farptr a, farptr, farptr, uint16_t) { rd8(fpadd(a, 100)); },
     "red zone or free space of omalloc.*nearest live omalloc block"},
    {"odd_block_pad_byte",
     [](farptr, farptr b, farptr, uint16_t) { wr8(fpadd(b, 7), 0); },
     "red zone"},
    {"word_across_the_end",
     [](farptr, farptr, farptr c, uint16_t) { wr16(fpadd(c, 39), 0); },
     "in omalloc block.*2 bytes"},
    {"block_header_before",
     [](farptr a, farptr, farptr, uint16_t) { rd16(fpadd(a, -2)); },
     "red zone"},
    {"fill_runs_into_the_next_block",
     [](farptr a, farptr, farptr, uint16_t) { fill(a, 0, 104); },
     "104 bytes"},
    {"copy_from_a_range_past_the_end",
     [](farptr, farptr, farptr c, uint16_t) {
       uint8_t buf[64];
       get(buf, c, 64);
     },
     "64 bytes"},
    {"after_free",
     [](farptr a, farptr, farptr, uint16_t) {
       krel::ofree(a);
       rd8(a);
     },
     "in freed omalloc block"},
    {"string_without_a_nul_in_its_block",
     [](farptr, farptr, farptr c, uint16_t) {
       fill(c, 'x', 40);
       fstrlen(c);
     },
     "in omalloc block 0x.*\\+40, 43 bytes"},
    {"unowned_memory",
     [](farptr, farptr, farptr, uint16_t) { wr8(mkfp(0x8000, 0), 0); },
     "unowned"},
    {"freed_dos_block",
     [](farptr, farptr, farptr, uint16_t seg) {
       dosfree(seg);
       wr8(mkfp(seg, 0), 0);
     },
     "freed dos block"},
    {"past_a_dos_block",
     [](farptr, farptr, farptr, uint16_t seg) { rd32(mkfp(seg, 30)); },
     "dos block"},
};

class Stray : public CheckedMemory, public ::testing::WithParamInterface<stray> {};

TEST_P(Stray, StopsTheRunNamingAddressNearestBlockAndCaller) {
  const stray& s = GetParam();
  // the caller is the line of the test that made the access
  EXPECT_DEATH(s.act(a, b, c, seg), std::string("MEMCHECK \\[mem, check\\]:  P1='0x.*") +
                                        s.report + ".*mem_test.cpp:");
}

INSTANTIATE_TEST_SUITE_P(Cases, Stray, ::testing::ValuesIn(strays),
                         [](const auto& tc) { return std::string(tc.param.what); });

}  // namespace
