#include "library/release.h"

#include <cstring>

#include "entries/obj.h"
#include "library/mtbuf.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

int release(int i) {
  if (!obj[i].p) return 0;
  if (istype(i, "obj")) {
    // a procedure without data has nothing to release
    for (int k = 0; k < objl; k++)
      if (obj[k].p && istype(k, "cod") && std::strcmp(obj[k].objname, obj[i].name) == 0) release(k);
  }
  if (istype(i, "obj") || istype(i, "cod") || istype(i, "sta")) return mbuf(OP_RELEASE, i);
  return 0;
}

void* rmalloc(uint16_t t) {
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

void releaseunused(std::vector<std::string>* unlinked) {
  std::vector<int> linked;
  for (int k = 0; k < objl; k++)
    if (obj[k].p && obj[k].usage == 1 && istype(k, "cod")) linked.push_back(k);
  // releases keep every record in its place
  for (int k = 0; k < objl; k++) release(k);
  if (!unlinked) return;
  for (int k : linked)
    if (!obj[k].p) unlinked->push_back(obj[k].name);
}

void* _xrealloc(void* buf, uint16_t size) {
  void* b = xgrow(buf, size);
  if (!b) _xfree(buf);
  return b;
}

}  // namespace krel
