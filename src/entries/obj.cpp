#include "entries/obj.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pcode/pcode.h"
#include "platform/clock.h"
#include "support/clib.h"

namespace krel {

struct obj* obj;
int16_t objl;
int16_t objsorted;

void table_reset() {
  _xfree(obj);
  obj = nullptr;
  objl = 0;
  objsorted = 0;
}

struct obj* objalloc(int n) {
  uint32_t bn = objblocksize(n), bo = objblocksize(objl);
  if (n > OBJMAX || n < 0) return nullptr;  // objl and the block stay as they were
  if (bn == bo && obj) {
    objl = int16_t(n);
    return obj;
  }
  if (!obj) {
    // no table, no entries whose data could be released for it
    auto* b = static_cast<struct obj*>(_xalloc(uint16_t(bn)));
    if (b) objl = int16_t(n);
    return b;
  }
  // a failed growth keeps the old block and the old count
  void* b = xgrow(obj, uint16_t(bn));
  if (!b) return nullptr;
  objl = int16_t(n);
  return static_cast<struct obj*>(b);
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

namespace {
void sortwith(int (*cmp)(const struct obj*, const struct obj*)) {
  objsorted++;
  if (objl > 1)
    // entries of one key keep their order, so a rewrite is a fixed point
    std::stable_sort(obj, obj + objl,
              [cmp](const struct obj& a, const struct obj& b) { return cmp(&a, &b) < 0; });
}
}  // namespace

void sortobj() { sortwith(com1); }
void sortobjf() { sortwith(com2); }

int findobj(char* type, char* name, int* i) {
  if (objl == 0) return 0;
  lower(type);
  lower(name);
  *i = -1;
  int l = 0, h = objl - 1, lt = -1;
  do {
    int t = l + (h - l) / 2;
    if (t == lt && t == l) {
      l++;
      t++;
    }
    lt = t;
    int c = ucmp(name, obj[t].name);
    if (c == 0) {
      c = ucmp(type, obj[t].type);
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

objkey objkey::of(int i) { return of(obj[i].type, obj[i].name); }

objkey objkey::of(const char* type, const char* name) {
  objkey k;
  cutcopy(k.type, type, sizeof k.type);
  cutcopy(k.name, name, sizeof k.name);
  return k;
}

int objkey::find() const { return objindex(type, name); }

bool istype(int i, const char* type) { return std::strcmp(obj[i].type, type) == 0; }

dos::farptr objdata(int i) {
  dos::farptr p = obj[i].p;
  uint32_t a = dos::lin(p);
  return dos::fromlin(pc_align(a));
}

}  // namespace krel
