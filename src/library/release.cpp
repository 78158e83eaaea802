#include "library/release.h"

#include <algorithm>
#include <cstring>

#include "entries/obj.h"
#include "library/mtbuf.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

// release as it is, with the procedures of a module looked for among
// candidates (every index, or those that held data when a pass began: only
// a procedure with data has anything to release)
template <class Range>
int releasefrom(int i, const Range& candidates) {
  const table& t = tab();
  if (!t.obj[i].p) return 0;
  if (istype(i, "obj")) {
    // releases keep every record in its place: the records' block stays
    for (int k : candidates) {
      const struct obj& o = t.obj[k];
      if (o.p && istype(o, "cod") && std::strcmp(o.objname, t.obj[i].name) == 0) release(k);
    }
  }
  if (istype(i, "obj") || istype(i, "cod") || istype(i, "sta")) return mbuf(OP_RELEASE, i);
  return 0;
}

struct everyindex {
  struct it {
    int k;
    int operator*() const { return k; }
    it& operator++() {
      k++;
      return *this;
    }
    bool operator!=(const it& o) const { return k != o.k; }
  };
  it begin() const { return {0}; }
  it end() const { return {objl}; }
};

}  // namespace

int release(int i) { return releasefrom(i, everyindex{}); }

int releaseamong(int i, const std::vector<int>& candidates) { return releasefrom(i, candidates); }

void* rmalloc(uint16_t t) {
  // The last try follows the release of the last entry: with objl at 2 there are up to three
  // tries, at x = 0, 1 and 2.
  for (int x = 0;; x++) {
    if (void* b = _xalloc(t)) return b;
    if (x >= objl) return nullptr;
    release(x);
  }
}

// a product that does not fit 16 bits is refused rather than wrapped
void* emalloc(uint16_t size, int16_t* err, const char* tag) {
  void* b = rmalloc(size);
  if (!b) {
    if (err) *err = 1;
    msg0("MALLOC", tag);
  }
  return b;
}

void* rcalloc(uint16_t t1, uint16_t t2) {
  uint32_t t = uint32_t(t1) * t2;
  return t > 0xFFFF ? nullptr : rmalloc(uint16_t(t));
}

dos::farptr makeroom(const std::function<dos::farptr()>& take) {
  if (dos::farptr b = take()) return b;
  const objspace& o = om();
  std::vector<int> loaded;
  uint32_t takes = 0, moves = 0;
  auto find = [&] {
    loaded.clear();
    const table& t = tab();
    for (int k = 0; k < t.objl; k++)
      if (t.obj[k].p) loaded.push_back(k);
    takes = o.takes;
    moves = objmoves();
  };
  find();
  // x: the entry released last; the next is the first with data after it
  for (int x = -1;;) {
    auto next = std::upper_bound(loaded.begin(), loaded.end(), x);
    while (next != loaded.end() && !obj[*next].p) ++next;
    if (next == loaded.end()) return 0;
    x = *next;
    uint32_t changes = o.changes;
    releasefrom(x, loaded);
    if (o.takes != takes || objmoves() != moves) find();
    if (o.changes == changes) continue;
    if (dos::farptr b = take()) return b;
    if (o.takes != takes) find();
  }
}

void releaseunused(std::vector<std::string>* unlinked) {
  std::vector<int> linked, loaded;
  const table& t = tab();
  for (int k = 0; k < t.objl; k++) {
    const struct obj& o = t.obj[k];
    if (!o.p) continue;
    loaded.push_back(k);
    if (o.usage == 1 && istype(o, "cod")) linked.push_back(k);
  }
  // releases keep every record in its place and load nothing: an entry
  // without data now has none to release later in the pass
  for (int k : loaded) releasefrom(k, loaded);
  if (!unlinked) return;
  for (int k : linked)
    if (!obj[k].p) unlinked->push_back(obj[k].name);
}

}  // namespace krel
