#include "library/save.h"

#include <cstring>

#include "entries/obj.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "support/msg.h"

namespace krel {

int savelib(int i, std::FILE* sna) {
  long pos = outpos();
  if (!saveobjs(i)) return 0;
  const struct obj& o = obj[i];
  dirline(token, sizeof token, o, static_cast<unsigned long>(pos));
  return std::fputs(token, sna) >= 0 && !std::ferror(sna) ? 1 : 0;
}

size_t dirline(char* out, size_t size, const struct obj& o, unsigned long pos) {
  // "type name objname pos len s symidx date time" CR LF, formatted by hand
  // (a line per entry of every run) and cut like snprintf when it does not fit
  char line[sizeof o.type + sizeof o.name + sizeof o.objname + sizeof o.date + sizeof o.time + 64];
  char* c = line;
  auto text = [&](const char* t, size_t width) {
    size_t n = strnlen(t, width);
    std::memcpy(c, t, n);
    c += n;
    *c++ = ' ';
  };
  auto num = [&](unsigned long long v, bool minus) {
    char d[24];
    int k = 0;
    do d[k++] = char('0' + v % 10);
    while (v /= 10);
    if (minus) *c++ = '-';
    while (k) *c++ = d[--k];
    *c++ = ' ';
  };
  auto snum = [&](int v) { num(v < 0 ? 0ull - (unsigned long long)(v) : (unsigned long long)(v), v < 0); };
  text(o.type, sizeof o.type);
  text(o.name, sizeof o.name);
  text(o.objname, sizeof o.objname);
  num(pos, false);
  num(o.len, false);
  snum(int16_t(o.s));
  snum(int16_t(o.symidx));
  text(o.date, sizeof o.date);
  text(o.time, sizeof o.time);
  c[-1] = '\r';
  *c++ = '\n';
  size_t n = size_t(c - line);
  if (size) {
    size_t keep = n < size ? n : size - 1;
    std::memcpy(out, line, keep);
    out[keep] = 0;
  }
  return n;
}

int saveobjs(int i) {
  if (copysave(i)) return 1;
  if (!obj[i].p) loadobjt(i);
  if (!obj[i].p) {
    msg1("LOAD", "[save,saveobjs]", obj[i].type);
    return 0;
  }
  if (istype(i, "obj") || istype(i, "lst") || istype(i, "cod") || istype(i, "sta"))
    return mbuf(OP_SAVE, i);
  msg1("TYPENF", "[save,saveobjs]", obj[i].type);
  return 0;
}

}  // namespace krel
