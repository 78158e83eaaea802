#include "library/save.h"

#include <cstring>

#include "entries/obj.h"
#include "format/dirline.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "support/msg.h"

namespace krel {

int savelib(int i, std::FILE* sna) {
  long pos = outpos();
  if (!saveobjs(i)) return 0;
  const struct obj& o = obj[i];
  char(&t)[TOKENSIZE] = token();
  size_t n = dirline(t, sizeof t, o, static_cast<unsigned long>(pos));
  // the line as it stands in token, cut where it did not fit
  n = n < sizeof t ? n : sizeof t - 1;
  return std::fwrite(t, 1, n, sna) == n && !std::ferror(sna) ? 1 : 0;
}

size_t dirline(char* out, size_t size, const struct obj& o, unsigned long pos) {
  libfmt::dirtext t{o.type, o.name, o.objname, pos, o.len, int16_t(o.s), int16_t(o.symidx), o.date, o.time};
  return libfmt::dirformat(out, size, t);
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
