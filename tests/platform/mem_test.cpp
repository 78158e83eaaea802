/*
 * Tests the 1 MiB of segmented memory: far pointer arithmetic, byte order, the allocation service
 * and the check that each access stays inside one live block. Two long tests apply the same
 * pseudo-random operations to krel and to a simple model and compare the answers as they go, so
 * every change made to one side must be made to the other in the same step. The last group makes
 * one stray access per case and matches the report that ends the process.
 */
#include "platform/mem.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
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
  // The segment counts 16 bytes: 0x12340 + 0x25 = 0x12365. Many pairs name one address, so norm
  // picks the one with an offset below 16.
  EXPECT_EQ(lin(p), 0x12365u);
  EXPECT_EQ(norm(p), mkfp(0x1236, 0x0005));
  EXPECT_EQ(fpcmp(mkfp(0x1000, 0x0010), mkfp(0x1001, 0)), 0);
  EXPECT_LT(fpcmp(mkfp(0x1000, 0xFFFF), mkfp(0x2000, 0)), 0);
  // The sum is linear, 0x1FFF0 + 0x20 = 0x20010, so it carries into the segment instead of
  // wrapping within the offset.
  EXPECT_EQ(fpadd(mkfp(0x1000, 0xFFF0), 0x20), mkfp(0x2001, 0));
  EXPECT_EQ(fpadd(mkfp(0x2000, 0), -1), mkfp(0x1FFF, 0xF));
}

TEST_F(Memory, ReadsAndWritesAreLittleEndianOffsetThenSegment) {
  // The memory has to be allocated first, as checked mode refuses access to bytes that no live
  // block owns.
  ASSERT_EQ(dosalloc(0x20, nullptr), 0x1000);
  farptr p = mkfp(0x1000, 4);
  // Stored from offset 4 on as 34 12 CD AB.
  wr32(p, mkfp(0xABCD, 0x1234));
  EXPECT_EQ(rd8(p), 0x34);
  EXPECT_EQ(rd8(fpadd(p, 1)), 0x12);
  EXPECT_EQ(rd16(fpadd(p, 2)), 0xABCD);
  // the same byte through two spellings of one address
  wr8(mkfp(0x1001, 0), 0x5A);
  EXPECT_EQ(rd8(mkfp(0x1000, 0x10)), 0x5A);
}

TEST_F(Memory, AccessOutsideOneMebibyteAborts) {
  // 0xFFFF0 + 0x10 is 0x100000, the first address past the end.
  EXPECT_DEATH(rd8(mkfp(0xFFFF, 0x0010)), "outside 1 MiB");
  // The first byte of this word is still inside, the second is not.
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
  // Far more than the range holds, so the call fails and fills in largest; 0 is the failure value.
  EXPECT_EQ(dosalloc(0xFFFF, &largest), 0);
  EXPECT_EQ(largest, 0x80);  // the tail beats the freed 0x40 at the front
  EXPECT_EQ(dosalloc(0x30, nullptr), 0x1000);  // first fit
  // The front gap is down to 0x10 and the tail is 0x80, one paragraph short of the request.
  EXPECT_EQ(dosalloc(0x81, &largest), 0);
  EXPECT_EQ(largest, 0x80);
}

// The allocation service against a first fit that walks every block from
// the bottom, over long mixed sequences of requests, frees and range changes:
// the same segments, the same largest blocks.
TEST_F(Memory, AllocationServiceGivesWhatAFullFirstFitWalkGives) {
  struct model {
    // Start segment to length in paragraphs; the map's order makes the walk go from the bottom up.
    std::map<uint32_t, uint32_t> used;
    uint32_t lo = CONV_LO, hi = CONV_HI;
    uint16_t alloc(uint16_t paras, uint16_t* largest) {
      uint32_t best = 0, from = lo;
      for (auto& [seg, len] : used) {
        // A range change can leave blocks in use below lo; such a block has no gap before it, and
        // the walk goes on from its end.
        uint32_t gap = seg > from ? seg - from : 0;
        best = std::max(best, gap);
        // A request for 0 paragraphs never stops here, so it passes all blocks and reports the
        // largest gap.
        if (paras && gap >= paras) break;
        from = seg + len;
      }
      // from is now either the start of the first gap that fits or the end of the last block. Both
      // are tested the same way, against hi and the next block, since a lowered hi can cut off a
      // gap that looked large enough.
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
  // A fixed seed repeats the same sequence on each run, so the step number in a failure message
  // can be reached again.
  uint32_t seed = 7;
  auto next = [&](uint32_t n) { return (seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF, seed % n; };
  std::vector<uint16_t> held;
  for (int step = 0; step < 20000; step++) {
    uint32_t what = next(100);
    if (what < 55) {
      // Values below 40 ask for 1 to 3 paragraphs, 40 to 52 for up to 400, and 53 and 54 for up to
      // 0x9000, which makes small gaps as well as failures.
      uint16_t paras = uint16_t(what < 40 ? 1 + next(3) : what < 53 ? 1 + next(400) : 1 + next(0x9000));
      uint16_t lg = 0, lgm = 0;
      uint16_t got = dosalloc(paras, &lg), want = m.alloc(paras, &lgm);
      ASSERT_EQ(got, want) << "step " << step << " paras " << paras;
      // The largest block is compared only after a failure, because the model leaves it unset when
      // it succeeds.
      if (got) held.push_back(got);
      else ASSERT_EQ(lg, lgm) << "step " << step;
    } else if (what < 97 && !held.empty()) {
      size_t k = next(uint32_t(held.size()));
      ASSERT_TRUE(dosfree(held[k]));
      m.used.erase(held[k]);
      held.erase(held.begin() + long(k));
    } else if (what == 99) {
      // Blocks in use stay where they are, so some may now lie outside the new range.
      uint16_t lo = uint16_t(CONV_LO + next(4) * 0x100), hi = uint16_t(CONV_HI - next(4) * 0x800);
      setrange(lo, hi);
      m.lo = lo, m.hi = hi;
    } else {
      // Takes 97 and 98, and also the frees drawn while nothing is held.
      uint16_t lg = 0, lgm = 0;
      ASSERT_EQ(dosalloc(0, &lg), m.alloc(0, &lgm));
      ASSERT_EQ(lg, lgm) << "step " << step;
    }
  }
}

// The block check against a plain list of live and freed blocks, over long
// mixed sequences of the allocation service's blocks, regions that hand out
// blocks of their own, blocks marked above conventional memory, frees, and
// accesses anywhere near them: the same verdict and the same report every
// time. Blocks do not overlap, as no allocator makes them overlap.
TEST_F(Memory, BlockCheckSaysWhatAPlainListOfBlocksSays) {
  struct blk {
    uint32_t len;
    std::string owner;
    // A region's own bytes are out of bounds; only the blocks handed out inside it may be
    // accessed.
    bool region;
  };
  using list = std::map<uint32_t, blk>;
  struct model {
    // Both are keyed by linear start address. A region and the blocks inside it share the live
    // list.
    list live, freed;
    // Looks only at the nearest entry starting at or below a. Inside a region that is the inner
    // block; past the end of that block the answer is null although the region still surrounds a.
    static const blk* holder(const list& m, uint32_t a, uint32_t* start) {
      auto it = m.upper_bound(a);
      if (it == m.begin()) return nullptr;
      --it;
      if (a - it->first >= it->second.len) return nullptr;
      *start = it->first;
      return &it->second;
    }
    // the entry that takes in a, if it starts at or before a, and those
    // that start in the range
    static void forget(list& m, uint32_t a, uint32_t n) {
      auto it = m.upper_bound(a);
      if (it != m.begin() && std::prev(it)->first + std::prev(it)->second.len > a) --it;
      while (it != m.end() && it->first < a + n) it = m.erase(it);
    }
    void mark(uint32_t a, uint32_t n, const char* owner, bool region) {
      // Memory handed out again must no longer be reported as freed. A new region also drops the
      // live entries it covers, among them the service's own block at the same start.
      forget(freed, a, n);
      if (region) forget(live, a, n);
      live[a] = {n, owner, region};
    }
    void unmark(uint32_t a) {
      auto it = live.find(a);
      if (it == live.end()) return;
      // Copied, because erase destroys the entry while its length and owner are still needed.
      blk b = it->second;
      live.erase(it);
      // A region takes the blocks inside it along, and the freed entry then spans its whole
      // length.
      if (b.region) forget(live, a, b.len);
      freed[a] = {b.len, b.owner, false};
    }
    bool allows(uint32_t a, uint32_t n) const {
      uint32_t s = 0;
      const blk* b = holder(live, a, &s);
      // The access has to end within the block: 39 bytes into a block of 40 only 1 byte is left,
      // so a word is refused.
      return b && !b->region && n <= b->len - (a - s);
    }
    std::string what(uint32_t a, uint32_t n) const {
      char t[160];
      uint32_t s = 0;
      const blk* b = nullptr;
      // Freed entries come first, so that an address in a block freed inside a live region is
      // named as that block and not as the region's free space.
      if ((b = holder(freed, a, &s))) {
        std::snprintf(t, sizeof t, "0x%05X in freed %s block 0x%05X+%u", a, b->owner.c_str(), s, b->len);
      } else if ((b = holder(live, a, &s)) && !b->region) {
        std::snprintf(t, sizeof t, "0x%05X in %s block 0x%05X+%u", a, b->owner.c_str(), s, b->len);
      } else {
        std::string region;
        // holder may have stopped at a smaller block before a, so regions need this search of
        // their own.
        for (auto& [st, bl] : live)
          if (bl.region && a >= st && a - st < bl.len) region = bl.owner;
        if (!region.empty())
          std::snprintf(t, sizeof t, "0x%05X in red zone or free space of %s", a, region.c_str());
        else
          std::snprintf(t, sizeof t, "0x%05X unowned", a);
      }
      return t + (", " + std::to_string(n) + " bytes");
    }
    std::string near(uint32_t a) const {
      uint32_t best = 0, dist = UINT32_MAX;
      const blk* nb = nullptr;
      for (auto& [st, bl] : live) {
        if (bl.region) continue;
        // The distance is 0 inside a block and 1 for the byte on either side of it. For 16 bytes
        // at 0x10000 both 0xFFFF and 0x10010 give 1.
        uint32_t d = a < st ? st - a : a - st < bl.len ? 0 : a - (st + bl.len) + 1;
        // Strictly smaller, so of two blocks equally near the one at the lower address is named.
        if (d < dist) dist = d, best = st, nb = &bl;
      }
      if (!nb) return "no live block";
      char t[96];
      std::snprintf(t, sizeof t, "nearest live %s block 0x%05X+%u", nb->owner.c_str(), best, nb->len);
      return t;
    }
    // may a block be marked there: nothing starts at a, no block meets it
    bool room(uint32_t a, uint32_t n) const {
      for (auto& [st, bl] : live)
        if (st == a || (!bl.region && st < a + std::max(n, 1u) && a < st + std::max(bl.len, 1u))) return false;
      return true;
    }
  } m;
  setchecked(true);
  uint32_t seed = 11;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::pair<uint16_t, uint16_t>> held;  // the service's blocks: segment, paragraphs
  std::vector<std::pair<uint32_t, uint32_t>> regions;  // start, length
  // An address stays listed after its region is freed, so a later unmark can find nothing there;
  // the model ignores that, and krel has to as well.
  std::vector<uint32_t> marked;                    // blocks marked in regions or above
  constexpr uint32_t ABOVE = uint32_t(CONV_HI) << 4;
  // The highest end handed out so far. It never comes down, so accesses also fall on memory freed
  // long ago.
  uint32_t top = uint32_t(CONV_LO) << 4;
  auto mark = [&](uint32_t a, uint32_t n) {
    if (!m.room(a, n)) return;
    markblock(fromlin(a), n, "omalloc");
    m.mark(a, n, "omalloc", false);
    marked.push_back(a);
  };
  for (int step = 0; step < 8000; step++) {
    uint32_t what = next(100);
    if (what < 25) {
      uint16_t paras = uint16_t(what < 15 ? 1 : 1 + next(what < 23 ? 8 : 300));
      if (uint16_t seg = dosalloc(paras, nullptr)) {
        held.push_back({seg, paras});
        m.mark(uint32_t(seg) << 4, uint32_t(paras) * 16, "dos", false);
        top = std::max(top, (uint32_t(seg) + paras) << 4);
      }
    } else if (what < 35 && !held.empty()) {
      size_t k = next(uint32_t(held.size()));
      ASSERT_TRUE(dosfree(held[k].first));
      m.unmark(uint32_t(held[k].first) << 4);
      // A block can have been made a region more than once, so every entry for it goes; otherwise
      // later steps would mark blocks in memory no longer held.
      std::erase_if(regions, [&](auto& r) { return r.first == uint32_t(held[k].first) << 4; });
      held.erase(held.begin() + long(k));
    } else if (what < 38 && !held.empty()) {
      // a block of the service becomes a region that hands out its own blocks
      auto [seg, paras] = held[next(uint32_t(held.size()))];
      uint32_t a = uint32_t(seg) << 4, n = uint32_t(paras) * 16;
      // The block stays in held and may be picked again, which drops the blocks marked inside it
      // since.
      markregion(mkfp(seg, 0), n, "omalloc");
      m.mark(a, n, "omalloc", true);
      regions.push_back({a, n});
    } else if (what < 60 && !regions.empty()) {
      auto [ra, rn] = regions[next(uint32_t(regions.size()))];
      mark(ra + 2 * next(rn / 2), 2 * next(40));
    } else if (what < 63) {
      mark(ABOVE + next(0x800), next(300));
    } else if (what < 72 && !marked.empty()) {
      size_t k = next(uint32_t(marked.size()));
      unmarkblock(fromlin(marked[k]));
      m.unmark(marked[k]);
      marked.erase(marked.begin() + long(k));
    } else {
      const uint32_t sizes[] = {1, 2, 4, 16, 33};
      // Starts 48 bytes below conventional memory, so that addresses under the first block are
      // tried too.
      uint32_t low = (uint32_t(CONV_LO) << 4) - 48;
      uint32_t a = what < 75 ? ABOVE - 48 + next(0x900) : low + next(top - low + 48);
      uint32_t n = sizes[next(5)];
      uint8_t buf[64];
      {
        // Under the guard a stray access is recorded instead of ending the process; takefault then
        // tells whether there was one and fills in the report.
        faultguard guard;
        get(buf, fromlin(a), n);
      }
      strayinfo s;
      bool refused = takefault(&s);
      ASSERT_EQ(!refused, m.allows(a, n)) << "step " << step << " at 0x" << std::hex << a << " n " << n;
      if (refused) {
        ASSERT_EQ(std::string(s.what), m.what(a, n)) << "step " << step;
        ASSERT_EQ(std::string(s.near), m.near(a)) << "step " << step;
      }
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
    // The lengths matter to the cases below: 100 and 40 are even, while 7 leaves a pad byte at
    // offset 7. The block from dosalloc has 32 bytes and belongs to the service, not to omalloc.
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
  // The last four bytes of the block, 36 to 39, so the access ends exactly at its end.
  wr32(fpadd(c, 36), 3);
  // The target comes first: 40 ones from a replace the 3 just written to c, which the two reads
  // below confirm.
  move(c, a, 40);
  uint8_t buf[32];
  get(buf, mkfp(seg, 0), 32);
  put(mkfp(seg, 0), buf, 32);
  EXPECT_EQ(rd8(c), 1);
  EXPECT_EQ(rd32(fpadd(c, 36)), 0x01010101u);
  // Four bytes, so the zero byte is stored as well and fstrlen has an end to find.
  put(fpadd(a, 10), "abc", 4);
  EXPECT_EQ(fstrlen(fpadd(a, 10)), 3u);
  // blocks freed and taken again are live again
  krel::ofree(b);
  farptr again = krel::omalloc(7);
  // The same address must come back, or the write would not show that its freed mark was cleared.
  ASSERT_EQ(again, b);
  wr8(fpadd(again, 6), 4);
}

// one access each that leaves its block, and what the report must name
struct stray {
  // Also becomes the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* what;
  // A plain function pointer, so the lambdas can capture nothing and receive the fixture's blocks
  // as arguments.
  void (*act)(farptr a, farptr b, farptr c, uint16_t seg);
  // Part of a regular expression, which is why the plus sign in one entry is escaped.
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
       // Large enough for all 64 bytes, so only the source, 40 bytes long, is overrun.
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
       // Fills every byte of the block, so that fstrlen meets no zero byte before the end.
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

// Each case gets fresh blocks from SetUp. The pattern ends with this file's name, so renaming the
// file means changing it here too.
TEST_P(Stray, StopsTheRunNamingAddressNearestBlockAndCaller) {
  const stray& s = GetParam();
  // the caller is the line of the test that made the access
  EXPECT_DEATH(s.act(a, b, c, seg), std::string("MEMCHECK \\[mem, check\\]:  P1='0x.*") +
                                        s.report + ".*mem_test.cpp:");
}

INSTANTIATE_TEST_SUITE_P(Cases, Stray, ::testing::ValuesIn(strays),
                         [](const auto& tc) { return std::string(tc.param.what); });

}  // namespace
