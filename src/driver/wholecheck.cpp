/*
 * Runs the opening and the verification of a library as callbacks under linkguard, then links its
 * procedures and adds the failures to verifylib's problem count. The callbacks capture nothing, so
 * small structs carry arguments in and results out through the void pointer. A failed guard
 * overrides whatever the callback reported.
 */
#include "driver/wholecheck.h"

#include <string>
#include <vector>

#include "runtime/linkcheck.h"
#include "support/msg.h"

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
  // An unsound verification counts as one more problem and ends the check before linking.
  if (!sound) {
    k.c.problems++;
    return k.c;
  }
  linkreport r;
  int rc = linkcheck(path, linkdefault(), &r);
  // Two unlinked procedures add 2 whatever rc is; a bad rc with none unlinked adds 1.
  int unlinked = 0;
  for (const linkresult& l : r.results) {
    if (l.linked) continue;
    std::string loaded;
    for (const linkloaded& e : l.loaded)
      loaded += (loaded.empty() ? "" : ", ") + e.type + " " + e.name + " " + std::to_string(e.len) + " bytes";
    msg3("NOLINK", TAG, l.name.c_str(), l.reason.c_str(), loaded.empty() ? "nothing loaded" : loaded.c_str());
    unlinked++;
  }
  // a stray access or a refused unload has said so itself
  k.c.problems += unlinked + (rc != LINKOK && !unlinked ? 1 : 0);
  return k.c;
}

}  // namespace krel
