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
  std::snprintf(token, sizeof token, "%s %s %s %lu %u %d %d %s %s\r\n", o.type, o.name, o.objname,
                static_cast<unsigned long>(pos), unsigned(o.len), int(int16_t(o.s)),
                int(int16_t(o.symidx)), o.date, o.time);
  return std::fputs(token, sna) >= 0 && !std::ferror(sna) ? 1 : 0;
}

int saveobjs(int i) {
  if (!obj[i].p) loadobjt(i);
  if (!obj[i].p) {
    msg1("LOAD", "[save,saveobjs]", obj[i].type);
    return 0;
  }
  if (istype(i, "obj") || istype(i, "lst") || istype(i, "cod") || istype(i, "sta"))
    return mbuf(2, i);
  msg1("TYPENF", "[save,saveobjs]", obj[i].type);
  return 0;
}

}  // namespace krel
