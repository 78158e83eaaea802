#include "library/mtbuf.h"

#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "entries/release.h"
#include "library/load.h"
#include "platform/files.h"
#include "runtime/interp.h"
#include "runtime/track.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

constexpr uint16_t OBJLENMAX = OMAXBLOCK - 17;  // 65,517: alignment room and terminator
constexpr uint16_t LENMAX = OMAXBLOCK - 1;      // 65,533: terminator

// the "obj" entry that entry i belongs to (of its own library), or -1
int owner(int i) { return moduleof(i); }

// the data address of entry i: aligned for an "obj" entry
dos::farptr dataaddr(int i) { return istype(i, "obj") ? objdata(i) : obj[i].p; }

// give back a module's block; the entries that borrow from it lose their
// pointer, and every control record that holds code in it loses its code
void freemodule(int m) {
  unlinkcode(obj[m].p, span(m));
  ofree(obj[m].p);
  obj[m].p = 0;
  for (int k = 0; k < objl; k++)
    if ((obj[k].stat & OBJ_BORROWS) && std::strcmp(obj[k].objname, obj[m].name) == 0) {
      obj[k].p = 0;
      obj[k].stat &= uint16_t(~OBJ_BORROWS);
    }
}

int loado(int i) {
  bool isobj = istype(i, "obj");
  if (obj[i].len > (isobj ? OBJLENMAX : LENMAX)) {
    msg0("MALLOC", "[mtbuf,loado]");
    return 0;
  }
  uint16_t size = uint16_t(obj[i].len + (isobj ? 17 : 1));
  dos::farptr b = omalloc(size);
  if (!b) {
    msg0("MALLOC", "[mtbuf,loado]");
    return 0;
  }
  obj[i].p = b;
  obj[i].stat &= uint16_t(~OBJ_BORROWS);
  dos::farptr last = dos::fpadd(b, size - 1);
  dos::farptr w = dataaddr(i);
  size_t got = 0;
  if (std::fseek(file, obj[i].fpointer, SEEK_SET) == 0)
    got = std::fread(dos::at(w, obj[i].len), 1, obj[i].len, file);
  if (got != obj[i].len) {
    // the library ends inside the entry's data: nothing of it is kept
    std::snprintf(token, sizeof token, "len %d read %d", int(obj[i].len), int(got));
    char detail[TOKENSIZE];
    std::strcpy(detail, token);
    msg3("SHORTLIB", "[mtbuf,loado]", obj[i].type, obj[i].name, detail);
    ofree(b);
    obj[i].p = 0;
    return 0;
  }
  dos::farptr end = dos::fpadd(w, obj[i].len);
  dos::wr8(end, 0);
  if (dos::fpcmp(end, last) > 0) {
    char detail[TOKENSIZE];
    std::snprintf(detail, sizeof detail, "len %d write %d", int(obj[i].len),
                  int(dos::lin(end) - dos::lin(b)));
    msg3("PEND", "[mtbuf,loado]", obj[i].type, obj[i].name, detail);
    return 0;
  }
  return 1;
}

int saveo(int i) {
  if (obj[i].len) std::fwrite(dos::at(dataaddr(i), obj[i].len), 1, obj[i].len, outfile);
  return 1;
}

int rel(int i) {
  bool code = istype(i, "cod");
  int m = -1;
  if (code) {
    m = owner(i);
    if (m < 0) msg1("NOOBJ", "[mtbuf, rel]", obj[i].objname);
  }
  if (obj[i].usage > (code ? 1 : 0)) return 0;
  // a block that holds code being run stays, whatever the counts say
  if (obj[i].p && running(obj[i].p, span(i))) return 0;
  // a module whose start-up is running is in use with its code and statics
  if (obj[i].stat & OBJ_STARTING) return 0;
  if (code || istype(i, "sta")) {
    int o = code ? m : owner(i);
    if (o >= 0 && (obj[o].stat & OBJ_STARTING)) return 0;
  }
  if (code && obj[i].usage == 1) {
    if (!p_term(i)) {
      msg0("PTERM", "[mtbuf,rel]");
      return 0;
    }
    obj[i].usage = 0;
    if (m >= 0) usagedown(m);
  }
  if (obj[i].p) {
    // no control record keeps code of the block: the next call links again
    unlinkcode(obj[i].p, span(i));
    if (obj[i].stat & OBJ_BORROWS)
      obj[i].p = 0;
    else if (istype(i, "obj"))
      freemodule(i);
    else
      ofree(obj[i].p);
    obj[i].p = 0;
    obj[i].stat &= uint16_t(~OBJ_BORROWS);
  }
  if (code && m >= 0 && obj[m].usage == 0 && obj[m].p) freemodule(m);
  return 1;
}

int create(int c) {
  objinit(c);
  objstat(OBJ_UPDATED, c);
  obj[c].usage = 0;
  obj[c].len = 0;
  obj[c].s = 0;
  obj[c].symidx = 0;
  obj[c].p = 0;
  return 1;
}

}  // namespace

int mbuf(int f, int i) {
  switch (f) {
    case 1: return loado(i);
    case 2: return saveo(i);
    case 5: return rel(i);
    case 9: return create(i);
    default: {
      char num[16];
      std::snprintf(num, sizeof num, "%d", f);
      msg1("MTNF", "[mtbuf]", num);
      return 0;
    }
  }
}

int loadobjt(int i) {
  release(i);
  const char* lib = (obj[i].file > 0 && obj[i].file <= objfl) ? objf[obj[i].file] : nullptr;
  file = dos::dfreopen(lib, "rb", file);
  if (!file) {
    msg1("FILO", "[loadobjt]", lib ? lib : "");
    return 0;
  }
  if (!istype(i, "obj") && !istype(i, "cod") && !istype(i, "lst") && !istype(i, "sta")) return 0;
  if (istype(i, "cod")) {
    int m = owner(i);
    if (m < 0) {
      msg1("NOOBJ", "[load, loadobjt]", obj[i].objname);
      return 0;
    }
    if (!obj[m].p && !mbuf(1, m)) return 0;
  }
  return mbuf(1, i);
}

}  // namespace krel
