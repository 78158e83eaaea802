#include "library/save.h"

#include <cstring>

#include "entries/obj.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "support/msg.h"

namespace krel {

int savelib(int i, std::FILE* sna) {
  long pos = std::ftell(outfile);
  if (!saveobjs(i)) return 0;
  const struct obj& o = obj[i];
  dirline(token, sizeof token, o, static_cast<unsigned long>(pos));
  return std::fputs(token, sna) >= 0 && !std::ferror(sna) ? 1 : 0;
}

size_t dirline(char* out, size_t size, const struct obj& o, unsigned long pos) {
  // "type name objname pos len s symidx date time" CR LF, formatted by hand;
  // cut like snprintf when it does not fit
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < size) out[n] = c;
    n++;
  };
  auto text = [&](const char* t) {
    while (*t) put(*t++);
  };
  auto num = [&](unsigned long long v, bool minus) {
    char d[24];
    int k = 0;
    do d[k++] = char('0' + v % 10);
    while (v /= 10);
    if (minus) put('-');
    while (k) put(d[--k]);
  };
  auto snum = [&](int v) { num(v < 0 ? 0ull - (unsigned long long)(v) : (unsigned long long)(v), v < 0); };
  text(o.type);
  put(' ');
  text(o.name);
  put(' ');
  text(o.objname);
  put(' ');
  num(pos, false);
  put(' ');
  num(o.len, false);
  put(' ');
  snum(int16_t(o.s));
  put(' ');
  snum(int16_t(o.symidx));
  put(' ');
  text(o.date);
  put(' ');
  text(o.time);
  put('\r');
  put('\n');
  if (size) out[n < size ? n : size - 1] = 0;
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
