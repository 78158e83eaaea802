#include "platform/mem.h"

#include "platform/bind.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <map>

#ifdef KREL_CHECKED_MEM
// C++ lets a default argument be given only once, so the definitions name the parameter without
// it; the default in the header is evaluated at the call, which makes the recorded place the
// caller's.
#define KREL_CALLER_DEF , std::source_location caller
#else
#define KREL_CALLER_DEF
#endif

namespace krel::dos {
namespace {

using blk = memory::blk;
using blockmap = std::map<uint16_t, uint32_t>;
using blockset = memory::blockset;

constexpr char DOSOWNER[] = "dos";
constexpr uint32_t PARAS = MEMSIZE / 16;

memory& mem() { return *bound().mem; }

// the walk's position after the blocks that leave no gap, from the block at
// it on, starting at from
uint32_t gapfrom(const blockmap& blocks, uint32_t from, blockmap::const_iterator it) {
  for (; it != blocks.end() && it->first <= from; ++it) from = it->first + it->second;
  return from;
}

const blk* holder(const blockset& m, uint32_t a, uint32_t* start) {
  auto it = m.upper_bound(a);
  if (it == m.begin()) return nullptr;
  --it;
  if (a - it->first >= it->second.len) return nullptr;
  *start = it->first;
  return &it->second;
}

// The paragraph table of the allocation service's blocks: of the block
// whose paragraphs take in the byte at a, its start paragraph (0 when none
// does, or there is no table) and its length
struct tabent {
  uint32_t s, len;
};
tabent entry(uint32_t e) { return {e & 0xFFFF, (e >> 16) * 16}; }
tabent tabled(const memory& m, uint32_t a) { return entry(m.dosat && a < MEMSIZE ? m.dosat[a >> 4] : 0); }

// the paragraphs of the block at s, len bytes, all set to v
void tablefill(memory& m, uint32_t s, uint32_t len, uint32_t v) {
  uint32_t paras = std::min(len / 16, PARAS - s);
  std::fill_n(m.dosat.get() + s, paras, v);
  if (v) m.tablelo = std::min(m.tablelo, s), m.tablehi = std::max(m.tablehi, s + paras);
}

// f(start paragraph) for each block of the table that meets [a, a + n), n
// at least 1, in address order; f may take the block out of the table
template <class F>
void eachtabled(memory& m, uint32_t a, uint32_t n, F f) {
  if (!m.dosat || a >= MEMSIZE) return;
  uint32_t last = std::min<uint32_t>((a + (n - 1)) >> 4, PARAS - 1);
  if (n - 1 > MEMSIZE) last = PARAS - 1;
  // mostly none: the object space's blocks lie in its region, where the
  // table has nothing
  uint32_t any = 0;
  for (uint32_t p = a >> 4; p <= last; p++) any |= m.dosat[p];
  if (!any) return;
  for (uint32_t p = a >> 4; p <= last;) {
    tabent t = entry(m.dosat[p]);
    if (!t.s) {
      p++;
      continue;
    }
    f(t.s);
    p = t.s + std::max<uint32_t>(t.len / 16, 1);
  }
}

// the table's block at paragraph s out of the table, into live when kept
void untable(memory& m, uint32_t s, bool keep) {
  uint32_t len = entry(m.dosat[s]).len;
  tablefill(m, s, len, 0);
  if (keep) m.live[s << 4] = {len, DOSOWNER, false};
}

// the live block that holds the byte at a, as holder finds it in live
const blk* liveholder(const memory& m, uint32_t a, uint32_t* start, blk* tb) {
  if (tabent t = tabled(m, a); t.s) {
    *tb = {t.len, DOSOWNER, false};
    *start = t.s << 4;
    return a - *start < tb->len ? tb : nullptr;
  }
  return holder(m.live, a, start);
}

// what the bytes at a are, and the live block nearest to them
void describe(uint32_t a, char* what, size_t wn, char* near, size_t nn) {
  const memory& m = mem();
  const blockset &freed = m.freed, &live = m.live;
  uint32_t s = 0;
  blk tb{};
  const blk* b = holder(freed, a, &s);
  if (b) {
    std::snprintf(what, wn, "0x%05X in freed %s block 0x%05X+%u", unsigned(a), b->owner,
                  unsigned(s), unsigned(b->len));
  } else if ((b = liveholder(m, a, &s, &tb)) && !b->region) {
    std::snprintf(what, wn, "0x%05X in %s block 0x%05X+%u", unsigned(a), b->owner, unsigned(s),
                  unsigned(b->len));
  } else {
    const char* region = nullptr;
    for (auto& [st, bl] : live)
      if (bl.region && a >= st && a - st < bl.len) region = bl.owner;
    if (region)
      std::snprintf(what, wn, "0x%05X in red zone or free space of %s", unsigned(a), region);
    else
      std::snprintf(what, wn, "0x%05X unowned", unsigned(a));
  }
  uint32_t best = 0, dist = UINT32_MAX;
  const blk* nb = nullptr;
  auto distance = [a](uint32_t st, uint32_t len) { return a < st ? st - a : a - st < len ? 0 : a - (st + len) + 1; };
  for (auto& [st, bl] : live) {
    if (bl.region) continue;
    uint32_t d = distance(st, bl.len);
    if (d < dist) dist = d, best = st, nb = &bl;
  }
  // and the table's blocks, as if live held them (the first nearest in
  // address order): the one at a, else the nearest below and above it
  auto consider = [&](tabent t) {
    uint32_t d = distance(t.s << 4, t.len);
    if (d < dist || (d == dist && (t.s << 4) < best)) dist = d, best = t.s << 4, tb = {t.len, DOSOWNER, false}, nb = &tb;
  };
  if (tabent t = tabled(m, a); t.s) {
    consider(t);
  } else if (m.dosat && a < MEMSIZE) {
    for (uint32_t q = std::min(a >> 4, m.tablehi); q-- > m.tablelo;)
      if (m.dosat[q]) {
        consider(entry(m.dosat[q]));
        break;
      }
    for (uint32_t q = std::max((a >> 4) + 1, m.tablelo); q < m.tablehi; q++)
      if (m.dosat[q]) {
        consider(entry(m.dosat[q]));
        break;
      }
  }
  if (nb)
    std::snprintf(near, nn, "nearest live %s block 0x%05X+%u", nb->owner, unsigned(best),
                  unsigned(nb->len));
  else
    std::snprintf(near, nn, "no live block");
}

#ifdef KREL_CHECKED_MEM
using callerloc = std::source_location;
void where(char* buf, size_t nb, const callerloc* c) {
  if (c)
    std::snprintf(buf, nb, "%s:%u %s", c->file_name(), unsigned(c->line()), c->function_name());
  else
    std::snprintf(buf, nb, "caller not recorded");
}
#else
struct callerloc {};
void where(char* buf, size_t nb, const callerloc*) { std::snprintf(buf, nb, "caller not recorded"); }
#endif

// the end of a test build at a fault no guard takes
void stop() {
  std::fflush(stderr);
#ifdef KREL_CHECKED_MEM
  std::abort();
#endif
}

void refuse(const strayinfo& s, const char* report) {
  memory& m = mem();
  if (!m.isfault) m.fault = s;
  m.isfault = true;
  if (m.guards) return;
  std::fputs(report, stderr);
  stop();
}

void outside(uint32_t a, size_t n, const callerloc* c) {
  strayinfo s;
  std::snprintf(s.what, sizeof s.what, "linear 0x%X outside 1 MiB, %zu bytes", unsigned(a), n);
  std::snprintf(s.near, sizeof s.near, "no memory there");
  where(s.caller, sizeof s.caller, c);
  char report[sizeof s.what + 64];
  std::snprintf(report, sizeof report, "emulated memory: access of %zu bytes at linear 0x%X outside 1 MiB\n", n,
                unsigned(a));
  refuse(s, report);
}

void stray(uint32_t a, size_t n, const callerloc* c) {
  strayinfo s;
  char what[sizeof s.what - 32];  // room for ", N bytes"
  describe(a, what, sizeof what, s.near, sizeof s.near);
  std::snprintf(s.what, sizeof s.what, "%s, %zu bytes", what, n);
  where(s.caller, sizeof s.caller, c);
  char report[sizeof s.what + sizeof s.near + sizeof s.caller + 48];
  std::snprintf(report, sizeof report, "\nMEMCHECK [mem, check]:  P1='%s' P2='%s' P3='%s'\n", s.what, s.near, s.caller);
  refuse(s, report);
}

// does the whole range [a, a + n) lie inside one live block? Reported when not
bool inblock(memory& m, uint32_t a, size_t n, const callerloc* c) {
  if (m.rawdepth) return true;
  // in a block of the table no block of live starts: that block decides
  if (tabent t = tabled(m, a); t.s) {
    uint32_t st = t.s << 4;
    if (a - st < t.len && n <= t.len - (a - st)) return true;
    stray(a, n, c);
    return false;
  }
  for (const auto& l : m.lastblocks)
    if (a - l.start < l.len && n <= l.len - (a - l.start)) return true;
  uint32_t s = 0;
  const blk* b = holder(m.live, a, &s);
  if (!b || b->region || n > b->len - (a - s)) {
    stray(a, n, c);
    return false;
  }
  m.lastblocks[m.nextlast++ % m.lastblocks.size()] = {s, b->len};
  return true;
}

// the blocks remembered for accesses that meet [a, a + n), which changes
void uncache(memory& m, uint32_t a, uint32_t n) {
  for (auto& l : m.lastblocks)
    if (l.len && l.start < a + std::max<uint32_t>(n, 1) && a < l.start + l.len) l.len = 0;
}

// the entries of m that meet [a, a + n), from the first on
blockset::iterator meeting(blockset& m, uint32_t a) {
  auto it = m.upper_bound(a);
  if (it != m.begin() && std::prev(it)->first + std::prev(it)->second.len > a) --it;
  return it;
}

void forget(blockset& m, uint32_t a, uint32_t n) {
  auto it = meeting(m, a);
  while (it != m.end() && it->first < a + n) it = m.erase(it);
}

// forget(live), the table's blocks taken with it
void forgetlive(memory& m, uint32_t a, uint32_t n) {
  if (n) {
    eachtabled(m, a, n, [&m](uint32_t s) { untable(m, s, false); });
  } else if (tabent t = tabled(m, a); t.s && t.s << 4 < a) {
    untable(m, t.s, false);
  }
  forget(m.live, a, n);
}

// markblock of the allocation service's block of paras at seg: into the
// table when it meets no block, of live or of the table; else markblock
// (which takes a block of the table it meets over to live)
void markdos(memory& m, uint16_t seg, uint16_t paras) {
  if (!m.on) return;
  uint32_t a = uint32_t(seg) << 4, n = uint32_t(paras) * 16;
  auto it = meeting(m.live, a);
  bool apart = m.dosat && seg && paras && (it == m.live.end() || it->first >= a + n);
  if (apart) eachtabled(m, a, n, [&apart](uint32_t) { apart = false; });
  if (!apart) {
    markblock(mkfp(seg, 0), n, DOSOWNER);
    return;
  }
  uncache(m, a, n);
  forget(m.freed, a, n);
  tablefill(m, seg, n, seg | uint32_t(paras) << 16);
}

// the bytes an access of n bytes at p may touch, or null when it is refused
uint8_t* check(farptr p, size_t n, const callerloc* c) {
  memory& m = mem();
  if (m.isfault) return nullptr;
  uint32_t a = lin(p);
  if (a > MEMSIZE || n > MEMSIZE - a) {
    outside(a, n, c);
    return nullptr;
  }
  if (m.on && !inblock(m, a, n ? n : 1, c)) return nullptr;
  return m.bytes.get() + a;
}

// what a refused access that wants native bytes gets: n zeros of its own
uint8_t* spilled(size_t n) {
  std::vector<uint8_t>& spill = mem().spill;
  n = n < MEMSIZE ? n : MEMSIZE;
  if (spill.size() < n) spill.resize(n);
  std::fill(spill.begin(), spill.begin() + long(n), uint8_t(0));
  return spill.data();
}
#ifdef KREL_CHECKED_MEM
#define CHECK(p, n) check(p, n, &caller)
#define CALLERPTR &caller
#else
#define CHECK(p, n) check(p, n, nullptr)
#define CALLERPTR nullptr
#endif

}  // namespace

bool checked() { return mem().on; }
void setchecked(bool yes) { mem().on = yes || CHECKFROMSTART; }

uint8_t* rawbase() { return mem().bytes.get(); }
bool takefaultnow(strayinfo* s) {
  memory& m = mem();
  if (!m.isfault) return false;
  if (s) *s = m.fault;
  m.isfault = false;
  return true;
}
void markregion(farptr p, uint32_t n, const char* owner) {
  memory& m = mem();
  if (!m.on) return;
  uint32_t a = lin(p);
  uncache(m, a, n);
  forget(m.freed, a, n);
  forgetlive(m, a, n);
  if (tabent t = tabled(m, a); t.s && t.s << 4 == a) untable(m, t.s, false);  // replaced, as live's would be
  m.live[a] = {n, owner, true};
}
void markblock(farptr p, uint32_t n, const char* owner) {
  memory& m = mem();
  if (!m.on) return;
  uint32_t a = lin(p);
  uncache(m, a, n);
  forget(m.freed, a, n);
  // live and the table stay apart: a block of the table this one meets
  // goes over to live
  eachtabled(m, a, std::max<uint32_t>(n, 1), [&m](uint32_t s) { untable(m, s, true); });
  m.live[a] = {n, owner, false};
}
void unmarkblock(farptr p) {
  memory& m = mem();
  if (!m.on) return;
  uint32_t a = lin(p);
  auto it = m.live.find(a);
  if (it == m.live.end()) {
    tabent t = tabled(m, a);
    if (!t.s || t.s << 4 != a) return;
    uint32_t n = t.len;
    uncache(m, a, n);
    untable(m, t.s, false);
    m.freed[a] = {n, DOSOWNER, false};
    return;
  }
  uint32_t n = it->second.len;
  uncache(m, a, n);
  // the node itself moves over
  auto moved = m.freed.insert(m.live.extract(it));
  if (!moved.inserted) moved.position->second = moved.node.mapped();
  blk& b = moved.position->second;
  // a region takes its blocks with it
  if (b.region) {
    forgetlive(m, a, n);
    b.region = false;
  }
}
rawaccess::rawaccess() { mem().rawdepth++; }
rawaccess::~rawaccess() { mem().rawdepth--; }

farptr fromlin(uint32_t a) {
  if (a > MEMSIZE) {
    outside(a, 0, nullptr);
    return 0;
  }
  return mkfp(uint16_t(a >> 4), uint16_t(a & 15));
}

farptr fpoutside(int64_t a) {
  // A negative address is reported wrapped to 32 bits, -16 as 0xFFFFFFF0.
  outside(uint32_t(a), 0, nullptr);
  return 0;
}

uint8_t rd8(farptr p KREL_CALLER_DEF) {
  const uint8_t* m = CHECK(p, 1);
  return m ? m[0] : 0;
}
#ifdef KREL_CHECKED_MEM
uint16_t rd16(farptr p KREL_CALLER_DEF) {
  const uint8_t* m = CHECK(p, 2);
  return m ? uint16_t(m[0] | (m[1] << 8)) : 0;
}
uint32_t rd32(farptr p KREL_CALLER_DEF) {
  const uint8_t* m = CHECK(p, 4);
  return m ? uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24 : 0;
}
uint16_t rd16at(farptr p) { return rd16(p); }
uint32_t rd32at(farptr p) { return rd32(p); }
#else
uint16_t rd16at(farptr p) {
  const uint8_t* m = check(p, 2, nullptr);
  return m ? uint16_t(m[0] | (m[1] << 8)) : 0;
}
uint32_t rd32at(farptr p) {
  const uint8_t* m = check(p, 4, nullptr);
  return m ? uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24 : 0;
}
#endif
void wr8(farptr p, uint8_t v KREL_CALLER_DEF) {
  if (uint8_t* m = CHECK(p, 1)) m[0] = v;
}
void wr16(farptr p, uint16_t v KREL_CALLER_DEF) {
  if (uint8_t* m = CHECK(p, 2)) {
    m[0] = uint8_t(v);
    m[1] = uint8_t(v >> 8);
  }
}
void wr32(farptr p, uint32_t v KREL_CALLER_DEF) {
  if (uint8_t* m = CHECK(p, 4))
    for (int i = 0; i < 4; i++) m[i] = uint8_t(v >> (8 * i));
}

void get(void* dst, farptr src, size_t n KREL_CALLER_DEF) {
  if (!n) return;
  if (const uint8_t* m = CHECK(src, n))
    std::memcpy(dst, m, n);
  else
    std::memset(dst, 0, n);
}
void put(farptr dst, const void* src, size_t n KREL_CALLER_DEF) {
  if (!n) return;
  if (uint8_t* m = CHECK(dst, n)) std::memcpy(m, src, n);
}
void fill(farptr dst, uint8_t v, size_t n KREL_CALLER_DEF) {
  if (!n) return;
  if (uint8_t* m = CHECK(dst, n)) std::memset(m, v, n);
}
void move(farptr dst, farptr src, size_t n KREL_CALLER_DEF) {
  if (!n) return;
  uint8_t* d = CHECK(dst, n);
  // Both ranges are checked before a byte is copied, so a refused source leaves the destination as
  // it was.
  const uint8_t* s = d ? CHECK(src, n) : nullptr;
  if (d && s) std::memmove(d, s, n);
}
uint8_t* at(farptr p, size_t n KREL_CALLER_DEF) {
  uint8_t* m = CHECK(p, n);
  return m ? m : spilled(n);
}

size_t fstrlen(farptr p KREL_CALLER_DEF) {
  memory& m = mem();
  if (m.isfault) return 0;
  const uint8_t* bytes = m.bytes.get();
  uint32_t a = lin(p);
  if (a >= MEMSIZE) {
    outside(a, 1, CALLERPTR);
    return 0;
  }
  size_t n = 0;
  while (bytes[a + n]) {
    n++;
    if (a + n >= MEMSIZE) {
      outside(a, n + 1, CALLERPTR);
      return 0;
    }
  }
  if (m.on && !inblock(m, a, n + 1, CALLERPTR)) return 0;  // the string and its NUL, one range
  return n;
}

uint16_t dosalloc(uint16_t paras, uint16_t* largest) {
  memory& m = mem();
  blockmap& blocks = m.blocks;
  auto& firstgap = m.firstgap;
  // first fit over the gaps between the blocks in use, in address order,
  // from the first gap on: before it every gap is empty
  if (!firstgap.known) firstgap = {true, gapfrom(blocks, m.range_lo, blocks.begin())};
  uint32_t best = 0, from = firstgap.from;
  auto fits = [&](uint32_t to) {
    uint32_t size = to > from ? to - from : 0;
    if (size > best) best = size;
    return paras > 0 && size >= paras;
  };
  auto it = from > 0xFFFF ? blocks.end() : blocks.lower_bound(uint16_t(from));
  for (; it != blocks.end(); ++it) {
    if (fits(it->first)) break;
    from = it->first + it->second;
  }
  if (paras > 0 && from + paras <= m.range_hi) {
    auto next = blocks.lower_bound(uint16_t(from));
    if (next == blocks.end() || next->first >= from + paras) {
      auto made = blocks.emplace_hint(next, uint16_t(from), paras);
      if (from == firstgap.from) firstgap.from = gapfrom(blocks, from, made);
      markdos(m, uint16_t(from), paras);
      return uint16_t(from);
    }
  }
  fits(m.range_hi);
  if (largest) *largest = uint16_t(best > 0xFFFF ? 0xFFFF : best);
  return 0;
}

bool dosfree(uint16_t seg) {
  memory& m = mem();
  blockmap& blocks = m.blocks;
  if (blocks.erase(seg) != 1) return false;
  // a block below the first gap lay end to end with those before it
  if (seg < m.firstgap.from)
    m.firstgap = {seg >= m.range_lo && (blocks.empty() || blocks.begin()->first >= m.range_lo), seg};
  unmarkblock(mkfp(seg, 0));
  return true;
}

void setrange(uint16_t lo, uint16_t hi) {
  mem().range_lo = lo;
  mem().range_hi = hi;
  mem().firstgap.known = false;
}

}  // namespace krel::dos
