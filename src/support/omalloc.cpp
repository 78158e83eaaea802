#include "support/omalloc.h"

#include "platform/bind.h"

namespace krel {

using dos::farptr;


namespace {

constexpr uint16_t FREEBIT = 1;

// The headers are red zones to everyone but the allocator. Every search
// reads several, so they are read in place while that is what the
// accessors would do (no fault pending, inside the memory); otherwise the
// accessors take the access and say what is wrong with it.
uint8_t* header(farptr data) {
  uint32_t a = dos::lin(data);
  return a >= 2 && a <= dos::MEMSIZE && !dos::faulted() ? dos::rawbase() + (a - 2) : nullptr;
}
uint16_t slowhdr(farptr data) {
  dos::rawaccess raw;
  return dos::rd16(dos::fpadd(data, -2));
}
void slowsethdr(farptr data, uint16_t v) {
  dos::rawaccess raw;
  dos::wr16(dos::fpadd(data, -2), v);
}
inline uint16_t hdr(farptr data) {
  if (const uint8_t* h = header(data)) return uint16_t(h[0] | h[1] << 8);
  return slowhdr(data);
}
inline void sethdr(farptr data, uint16_t v) {
  if (uint8_t* h = header(data)) {
    h[0] = uint8_t(v);
    h[1] = uint8_t(v >> 8);
  } else {
    slowsethdr(data, v);
  }
}
uint16_t bsize(farptr data) { return uint16_t(hdr(data) & ~FREEBIT); }
farptr nextblock(farptr data) { return dos::fpadd(data, int32_t(bsize(data)) + 2); }

// one block of paragraphs from the allocation service, or 0
uint16_t region(uint32_t kilobytes) {
  uint32_t paras = kilobytes * 64;
  if (kilobytes == 0 || paras > 0xFFFF) return 0;
  return dos::dosalloc(uint16_t(paras), nullptr);
}

}  // namespace

farptr om_init(uint16_t kilobytes) {
  auto& [ospace, oend, osize, ofreechn, ofreesiz, ostat, changes, takes] = om();
  uint16_t seg = region(kilobytes);
  if (!seg) {
    uint16_t largest = 0;
    dos::dosalloc(0xFFFF, &largest);
    kilobytes = uint16_t(largest >> 7);
    seg = region(kilobytes);
    if (!seg) {
      ospace = 0;
      return 0;
    }
  }
  ospace = dos::mkfp(seg, 0);
  osize = int32_t(kilobytes) * 1024;
  ostat = {};
  dos::markregion(ospace, uint32_t(osize), "omalloc");
  dos::rawaccess raw;
  oend = dos::fpadd(ospace, osize);
  ofreechn = dos::fpadd(ospace, 2);
  ofreesiz = osize - 2;
  int32_t rest = osize - 2;
  int32_t q = 0;
  if (rest > 65536) {
    q = (rest - 1) / 65536;
    for (int32_t k = 0; k < q; k++) dos::wr16(dos::fpadd(ospace, k * 65536), 0xFFFF);
    ofreesiz -= 2 * q;
    rest -= q * 65536;
  }
  dos::wr16(dos::fpadd(ospace, q * 65536), uint16_t(rest | FREEBIT));
  changes++;
  takes++;
  return ospace;
}

namespace {
farptr refuse(uint16_t size) {
  ostats& ostat = om().ostat;
  ostat.refused++;
  ostat.refusedat = ouse() + size + 2;
  return 0;
}
}  // namespace

farptr otake(uint16_t size) {
  auto& [ospace, oend, osize, ofreechn, ofreesiz, ostat, changes, takes] = om();
  uint16_t want = size;
  size = uint16_t((size + 1) & ~1);
  if (size == 0 || !ospace) return 0;
  if (size > ofreesiz) return refuse(size);
  farptr p = ofreechn;
  for (;;) {
    if (dos::fpcmp(p, oend) >= 0) return refuse(size);
    uint16_t h = hdr(p);
    uint16_t s = uint16_t(h & ~FREEBIT);
    if (!(h & FREEBIT)) {
      p = nextblock(p);
      continue;
    }
    if (s >= size) break;
    farptr n = nextblock(p);
    if (dos::fpcmp(n, oend) >= 0) return refuse(size);
    if (!(hdr(n) & FREEBIT)) {
      p = n;
      continue;
    }
    uint32_t total = uint32_t(s) + bsize(n) + 2;
    if (total <= OMAXBLOCK) {
      sethdr(p, uint16_t(total | FREEBIT));
      ofreesiz += 2;
    } else {
      // the pair cannot become one block: the first takes 65,534 bytes
      sethdr(p, 0xFFFF);
      sethdr(dos::fpadd(p, OMAXBLOCK + 2), uint16_t((total - 65536) | FREEBIT));
    }
  }
  uint16_t s = bsize(p);
  ofreesiz -= size;
  if (s > size) {
    ofreesiz -= 2;
    sethdr(dos::fpadd(p, int32_t(size) + 2), uint16_t((s - size - 2) | FREEBIT));
  }
  sethdr(p, size);
  // an odd request leaves its pad byte in the red zone
  dos::markblock(p, want, "omalloc");
  if (p == ofreechn) ofreechn = dos::fpadd(p, int32_t(size) + 2);
  ostat.live++;
  changes++;
  takes++;
  if (ouse() > ostat.high) ostat.high = ouse();
  return p;
}

farptr omalloc(uint16_t size) {
  farptr p = otake(size);
  if (p) {
    dos::rawaccess raw;  // the pad byte too
    dos::fill(p, 0, uint16_t((size + 1) & ~1));
  }
  return p;
}

int ofree(farptr block) {
  if (!block) return 0;
  objspace& o = om();
  int32_t& ofreesiz = o.ofreesiz;
  farptr& ofreechn = o.ofreechn;
  ofreesiz += bsize(block);
  if (!(hdr(block) & FREEBIT)) o.ostat.live--;
  o.changes++;
  dos::unmarkblock(block);
  if (dos::fpcmp(block, ofreechn) < 0) ofreechn = block;
  sethdr(block, uint16_t(hdr(block) | FREEBIT));
  return 1;
}

int32_t ototal() { return om().ofreesiz; }

}  // namespace krel
