#include "driver/wholecheck.h"

#include <string>
#include <vector>

#include "runtime/linkcheck.h"

namespace krel {

namespace {

constexpr char TAG[] = "[verify]";

struct opening {
  bool (*f)(void*);
  void* arg;
  bool ok;
};

struct checking {
  const char* path;
  verifycount c;
};

}  // namespace

bool wholeprepare() { return linkprepare(); }

bool wholeopen(bool (*f)(void*), void* arg) {
  opening o{f, arg, false};
  bool sound = linkguard(
      "loadnam", [](void* a) {
        auto* q = static_cast<opening*>(a);
        q->ok = q->f(q->arg);
      }, &o);
  return sound && o.ok;
}

verifycount wholecheck(const char* path) {
  checking k{path, {}};
  bool sound = linkguard(
      "verify", [](void* a) {
        auto* q = static_cast<checking*>(a);
        q->c = verifylib(q->path);
      }, &k);
  if (!sound) {
    k.c.problems++;
    return k.c;
  }
  linkoutcome o = linkall(linkdefault(), TAG, true);
  k.c.problems += o.procs - o.linked + (o.fault ? 1 : 0) + (!o.fault && !o.unloaded ? 1 : 0);
  return k.c;
}

}  // namespace krel
