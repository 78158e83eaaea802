#include "entries/obj.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "pcode/pcode.h"
#include "platform/bind.h"
#include "platform/clock.h"
#include "support/clib.h"

namespace krel {

namespace {

void syncids(table& t) {
  size_t n = t.objl > 0 ? size_t(t.objl) : 0;
  if (t.ids.size() == n) return;
  t.recstale = true;
  t.moves++;
  if (t.ids.size() > n) t.ids.resize(n);
  while (t.ids.size() < n) t.ids.push_back(++t.lastid);
}

// the count n, with the ids to match
void setcount(table& t, int n) {
  syncids(t);
  t.objl = int16_t(n);
  syncids(t);
}

}  // namespace

void tablefree(table& t) {
  _xfree(t.obj);
  t = {};
}

void objtruncate(int n) {
  table& t = tab();
  if (n >= 0 && n <= t.objl) setcount(t, n);
}

void syncidsnow(table& t) { syncids(t); }

int objfind(objid id) {
  table& t = tab();
  syncids(t);
  if (!id) return -1;
  if (t.recstale) {
    t.recof.clear();
    for (size_t k = 0; k < t.ids.size(); k++) t.recof.emplace(t.ids[k], int(k));
    t.recstale = false;
  }
  auto at = t.recof.find(id);
  return at == t.recof.end() ? -1 : at->second;
}

int objheld(objid id, dos::farptr p) {
  int i = objfind(id);
  return i >= 0 && p && obj[i].p == p ? i : -1;
}

struct obj* objalloc(int n) {
  table& t = tab();
  uint32_t bn = objblocksize(n), bo = objblocksize(t.objl);
  if (n > OBJMAX || n < 0) return nullptr;  // objl and the block stay as they were
  if (bn == bo && t.obj) {
    setcount(t, n);
    return t.obj;
  }
  if (!t.obj) {
    // no table, no entries whose data could be released for it
    auto* b = static_cast<struct obj*>(_xalloc(uint16_t(bn)));
    if (b) {
      t.obj = b;
      setcount(t, n);
    }
    return b;
  }
  // a failed growth keeps the old block and the old count
  void* b = xgrow(t.obj, uint16_t(bn));
  if (!b) return nullptr;
  t.obj = static_cast<struct obj*>(b);
  setcount(t, n);
  return t.obj;
}

namespace {
int ucmp(const char* a, const char* b) {
  return std::strcmp(a, b);  // strcmp compares as unsigned char
}
}  // namespace

int com1(const struct obj* o1, const struct obj* o2) {
  int c = ucmp(o1->name, o2->name);
  if (c) return c;
  c = ucmp(o1->type, o2->type);
  if (c) return c;
  return int(o1->file) - int(o2->file);
}

int com2(const struct obj* o1, const struct obj* o2) { return int(o1->file) - int(o2->file); }

textkey textkeyof(const char* name, const char* type) {
  static_assert(OBJNAMESIZE + OBJTYPESIZE == 16);
  uint8_t b[16] = {};
  std::memcpy(b, name, strnlen(name, OBJNAMESIZE));
  std::memcpy(b + OBJNAMESIZE, type, strnlen(type, OBJTYPESIZE));
  textkey k{0, 0};
  for (int q = 0; q < 8; q++) k.hi = k.hi << 8 | b[q], k.lo = k.lo << 8 | b[8 + q];
  return k;
}

namespace {

// the high bit of a word's first NUL byte, if any, set (a borrow can flag
// only bytes above it)
uint64_t nulflags(uint64_t w) { return (w - BYTES1) & ~w & BYTES80; }
// a word's bytes from its first NUL on cleared
uint64_t nulcut(uint64_t w) {
  uint64_t z = nulflags(w);
  return z ? w & (((z & (~z + 1)) >> 7) - 1) : w;
}

// a word's bytes in the other order: the first lowest becomes the first highest
uint64_t firsthigh(uint64_t w) {
  w = w >> 32 | w << 32;
  w = (w & 0xFFFF0000FFFF0000u) >> 16 | (w & 0x0000FFFF0000FFFFu) << 16;
  return (w & 0xFF00FF00FF00FF00u) >> 8 | (w & 0x00FF00FF00FF00FFu) << 8;
}

// textkeyof(o.name, o.type), read from the record's type and name a word at
// a time (the record goes on behind them)
textkey recordkey(const struct obj& o) {
  static_assert(offsetof(struct obj, type) == 0 && offsetof(struct obj, name) == OBJTYPESIZE &&
                OBJTYPESIZE == 4 && OBJNAMESIZE == 12);
  const auto* r = reinterpret_cast<const uint8_t*>(&o);
  uint64_t low4 = 0xFFFFFFFFu, raw = loadle64(r + 4), name = nulcut(raw);
  // the name's last four bytes count when its first eight hold no NUL
  uint64_t rest = nulflags(raw) ? 0 : nulcut(loadle64(r + 12) & low4);
  uint64_t type = nulcut(loadle64(r) & low4);
  return {firsthigh(name), firsthigh(rest | type << 32)};
}

void sortwith(int (*cmp)(const struct obj*, const struct obj*)) {
  table& t = tab();
  struct obj* rec = t.obj;
  t.objsorted++;
  syncids(t);
  if (t.objl <= 1) return;
  // entries of one key keep their order, so a rewrite is a fixed point;
  // each record takes its id along
  size_t n = size_t(t.objl);
  std::vector<int16_t> order(n);
  for (size_t k = 0; k < n; k++) order[k] = int16_t(k);
  if (cmp == com1) {
    // name and type as one key each, then the library, as com1 compares them
    // with the record's place last, so that no two keys are equal and the
    // order is the stable one
    struct key {
      textkey text;
      int file, at;
    };
    std::vector<key> keys(n);
    for (size_t k = 0; k < n; k++) keys[k] = {recordkey(rec[k]), int(rec[k].file), int(k)};
    std::sort(keys.begin(), keys.end(), [](const key& x, const key& y) {
      if (x.text != y.text) return x.text < y.text;
      return x.file != y.file ? x.file < y.file : x.at < y.at;
    });
    for (size_t k = 0; k < n; k++) order[k] = int16_t(keys[k].at);
  } else {
    std::stable_sort(order.begin(), order.end(), [cmp, rec](int16_t a, int16_t b) { return cmp(&rec[a], &rec[b]) < 0; });
  }
  std::vector<struct obj> recs(rec, rec + n);
  std::vector<objid> was = t.ids;
  for (size_t k = 0; k < n; k++) {
    rec[k] = recs[size_t(order[k])];
    t.ids[k] = was[size_t(order[k])];
  }
  t.recstale = true;
  t.moves++;
}
}  // namespace

void sortobj() { sortwith(com1); }
void sortobjf() { sortwith(com2); }

int findobj(char* type, char* name, int* i) {
  const table& tb = tab();
  const struct obj* rec = tb.obj;
  if (tb.objl == 0) return 0;
  lower(type);
  lower(name);
  *i = -1;
  int l = 0, h = tb.objl - 1, lt = -1;
  do {
    int t = l + (h - l) / 2;
    if (t == lt && t == l) {
      l++;
      t++;
    }
    lt = t;
    int c = ucmp(name, rec[t].name);
    if (c == 0) {
      c = ucmp(type, rec[t].type);
      if (c == 0) {
        *i = t;
        l = t;
      }
    }
    if (c > 0) l = t;
    if (c < 0) h = t;
  } while (h > l);
  return *i != -1;
}

int objstat(int stat, int i) {
  if (stat == 1) objdate(i);
  obj[i].stat = uint16_t(obj[i].stat | stat);
  return obj[i].stat;
}

int objstatoff(int stat, int i) {
  obj[i].stat = uint16_t(obj[i].stat & ~stat);
  return obj[i].stat;
}

int objstatt(int stat, int i) {
  obj[i].stat = uint16_t(obj[i].stat ^ stat);
  return obj[i].stat;
}

int isobjstat(int stat, int i) { return obj[i].stat & stat; }

int objinit(int i) {
  obj[i].s = 1;
  obj[i].fpointer = 0;
  obj[i].file = 0;
  obj[i].stat = 0;
  objdate(i);
  return 1;
}

int objnew(int i) {
  objinit(i);
  objstat(OBJ_UPDATED, i);
  obj[i].usage = 0;
  obj[i].len = 0;
  obj[i].s = 0;
  obj[i].symidx = 0;
  obj[i].p = 0;
  return 1;
}

namespace {
// "%2d" sep "%2d" sep "%2d", by hand: every entry of a run is stamped
void stamp(char* buf, int a, int b, int c, char sep) {
  char* p = buf;
  auto put2 = [&p](int v) {
    char d[12];
    int k = 0;
    unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
    do d[k++] = char('0' + u % 10);
    while (u /= 10);
    if (v < 0) d[k++] = '-';
    if (k < 2) *p++ = ' ';
    while (k) *p++ = d[--k];
  };
  put2(a);
  *p++ = sep;
  put2(b);
  *p++ = sep;
  put2(c);
  *p = 0;
}
}  // namespace

int objdate(int i) {
  std::tm tm = dos::localnow();
  char buf[40];
  stamp(buf, tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, '/');
  strcpyn(obj[i].date, bl2zero(buf), OBJTIMESIZE);
  stamp(buf, tm.tm_hour, tm.tm_min, tm.tm_sec, ':');
  strcpyn(obj[i].time, bl2zero(buf), OBJTIMESIZE);
  return 1;
}

namespace {
// s cut to a field of n bytes, silently
void cutcopy(char* d, const char* s, size_t n) {
  size_t k = 0;
  for (; k + 1 < n && s[k]; k++) d[k] = s[k];
  d[k] = 0;
}
}  // namespace

int objindex(const char* type, const char* name) {
  char t[OBJTYPESIZE], n[OBJNAMESIZE];
  cutcopy(t, type, sizeof t);
  cutcopy(n, name, sizeof n);
  int i;
  return findobj(t, n, &i) ? i : -1;
}

void objrange(const char* name, const char* type, int* first, int* last) {
  const table& tb = tab();
  const struct obj* rec = tb.obj;
  int n = tb.objl;
  auto before = [&](int k) {
    int c = ucmp(rec[k].name, name);
    return c < 0 || (c == 0 && ucmp(rec[k].type, type) < 0);
  };
  auto within = [&](int k) { return ucmp(rec[k].name, name) == 0 && ucmp(rec[k].type, type) == 0; };
  int l = 0, h = n;
  while (l < h) {
    int t = l + (h - l) / 2;
    if (before(t)) l = t + 1;
    else h = t;
  }
  *first = l;
  while (l < n && within(l)) l++;
  *last = l;
}

dos::farptr objdata(int i) {
  dos::farptr p = obj[i].p;
  uint32_t a = dos::lin(p);
  return dos::fromlin(pc_align(a));
}

}  // namespace krel
