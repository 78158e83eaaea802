#include "host/track.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "entries/obj.h"
#include "host/host.h"
#include "platform/bind.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

tracking& track() { return *bound().track; }

void droprec(size_t k) {
  std::vector<dos::farptr>& recs = track().recs;
  std::unordered_map<dos::farptr, size_t>& recat = track().recat;
  track().drops++;
  recat.erase(recs[k]);
  if (k + 1 != recs.size()) {
    recs[k] = recs.back();
    recat[recs[k]] = k;
  }
  recs.pop_back();
}

bool within(uint32_t a, dos::farptr p, uint32_t n) {
  uint32_t b = dos::lin(p);
  // Testing a >= b first keeps a - b from wrapping: with b 1000 and n 16, 1015 is inside and 1016
  // is not.
  return a >= b && a - b < n;
}

}  // namespace

bool usagerefused(int i, const char* what) {
  if (!track().reported) {
    track().reported = true;
    msg3("USAGE", "[track, usage]", obj[i].type, obj[i].name, what);
  }
  return false;
}

namespace {

// is k the module entry moduleof finds for i, as the records stand? Only
// when k is the first of the module's name and holds i's library, or is
// the only one of the name
bool modulestill(int i, int k, const char* name) {
  const table& t = tab();
  auto named = [&](int j) {
    return std::strcmp(t.obj[j].name, name) == 0 && std::strcmp(t.obj[j].type, "obj") == 0;
  };
  if (k >= t.objl || !named(k) || (k > 0 && named(k - 1))) return false;
  return t.obj[k].file == t.obj[i].file || k + 1 >= t.objl || !named(k + 1);
}

}  // namespace

int moduleof(int i) {
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[i].objname, sizeof name);
  name[OBJNAMESIZE - 1] = 0;
  tracking& t = track();
  if (uint32_t moves = objmoves(); t.modofmoves != moves) {
    t.modof.clear();
    t.modofmoves = moves;
  }
  if (size_t(i) < t.modof.size() && t.modof[size_t(i)] >= 0 && modulestill(i, t.modof[size_t(i)], name))
    return t.modof[size_t(i)];
  int first, last, found = -1;
  objrange(name, "obj", &first, &last);
  for (int k = first; k < last && found < 0; k++)
    if (obj[k].file == obj[i].file) found = k;
  if (found < 0 && first < last) found = first;
  if (found >= 0 && i >= 0) {
    if (t.modof.size() <= size_t(i)) t.modof.resize(size_t(i) + 1, -1);
    t.modof[size_t(i)] = found;
  }
  return found;
}

uint32_t span(int i) {
  if (!obj[i].p) return 0;
  dos::farptr d = istype(i, "obj") ? objdata(i) : obj[i].p;
  // Alignment can put an "obj" entry's data past p, and that gap counts too: 5 bytes of gap and
  // len 100 give 105.
  return dos::lin(d) - dos::lin(obj[i].p) + obj[i].len;
}

int codeholder(dos::farptr c) {
  uint32_t a = dos::lin(c);
  int best = -1, mod = -1;
  const table& t = tab();
  for (int k = 0; k < t.objl; k++) {
    const struct obj& o = t.obj[k];
    if (!o.p || !within(a, o.p, span(k))) continue;
    if (istype(o, "cod")) {
      if (best < 0 || o.len < t.obj[best].len) best = k;
    } else if (istype(o, "obj")) {
      mod = k;
    }
  }
  return best >= 0 ? best : mod;
}

void blockloaded(int i) {
  tracking& t = track();
  dos::farptr p = obj[i].p;  // a copy: the record is packed
  if (!t.blocksknown || !p) return;
  // blocks known before that lay where this one lies are gone: the map
  // holds no more than the object space has room for
  uint32_t b = dos::lin(p);
  t.blocks.erase(t.blocks.lower_bound(b), t.blocks.lower_bound(b + span(i)));
  t.blocks[b] = {objidof(i), p};
}

void knowblocks(bool on) {
  tracking& t = track();
  t.blocks.clear();
  t.blocksknown = on;
  for (int k = 0; on && k < objl; k++) blockloaded(k);
}

namespace {

// codeholder by the blocks known: -2 when they cannot tell
int knownholder(uint32_t a) {
  std::map<uint32_t, std::pair<uint32_t, dos::farptr>>& blocks = track().blocks;
  auto it = blocks.upper_bound(a);
  if (it == blocks.begin()) return -2;
  --it;
  auto [id, p] = it->second;
  int k = objfind(id);
  if (k < 0 || obj[k].p != p) {
    blocks.erase(it);  // released, or in another block now
    return -2;
  }
  if (a - it->first >= span(k)) return -2;
  // apart from every other block, and the scan takes no other type
  return istype(k, "cod") || istype(k, "obj") ? k : -1;
}

}  // namespace

bool callee(dos::farptr vc, dos::farptr c, int* i, int* j) {
  tracking& t = track();
  uint32_t a = dos::lin(c), moves = objmoves(), changes = om().changes;
  tracking::callee& k = t.callees[(a * 2654435761u) >> 24];
  const table& tb = tab();
  auto holds = [&](int e, dos::farptr p) { return e < 0 || (e < tb.objl && tb.obj[e].p == p); };
  if (k.at == a && k.vc == vc && k.moves == moves && k.changes == changes && k.drops == t.drops &&
      holds(k.i, k.ip) && holds(k.j, k.jp)) {
    *i = k.i;
    *j = k.j;
    return *i >= 0 || *j >= 0;
  }
  coderec(vc);
  int h = t.blocksknown ? knownholder(a) : -2;
  if (h == -2) h = codeholder(c);
  *i = h >= 0 && istype(h, "cod") ? h : -1;
  *j = h < 0 ? -1 : *i >= 0 ? moduleof(h) : h;
  if (*j >= 0 && !tb.obj[*j].p) *j = -1;
  k = {a, moves, changes, t.drops, vc, *i, *j, *i >= 0 ? tb.obj[*i].p : 0, *j >= 0 ? tb.obj[*j].p : 0};
  return *i >= 0 || *j >= 0;
}

void coderec(dos::farptr vc) {
  tracking& t = track();
  if (vc && t.recat.emplace(vc, t.recs.size()).second) t.recs.push_back(vc);
}

void forgetrec(dos::farptr vc) {
  tracking& t = track();
  if (auto it = t.recat.find(vc); it != t.recat.end()) droprec(it->second);
}

void unlinkcode(dos::farptr p, uint32_t n) {
  const std::vector<dos::farptr>& recs = track().recs;
  for (size_t k = 0; k < recs.size();) {
    dos::farptr vc = recs[k];
    dos::farptr code = dos::rd32(dos::fpadd(vc, host::VC_CODE));
    if (!code || !within(dos::lin(code), p, n)) {
      k++;
      continue;
    }
    dos::wr32(dos::fpadd(vc, host::VC_CODE), 0);
    droprec(k);
  }
}

const dos::farptr* keptrecords(const std::string& key, int n) {
  const auto& by = track().bymodule;
  auto it = by.find(key);
  return it != by.end() && it->second.n == n ? it->second.vc.data() : nullptr;
}

void keeprecords(const std::string& key, const dos::farptr* vc, int n) {
  tracking::modrecords& r = track().bymodule[key];
  // records of a start of another count stay behind the new ones: a host
  // may hold them
  std::vector<dos::farptr> old(r.vc.begin(), r.vc.end());
  r.n = n;
  r.vc.assign(vc, vc + n);
  r.vc.insert(r.vc.end(), old.begin(), old.end());
}

bool running(dos::farptr p, uint32_t n) {
  const std::vector<uint32_t>& calls = track().calls;
  return std::any_of(calls.begin(), calls.end(), [&](uint32_t a) { return within(a, p, n); });
}

}  // namespace krel
