#include "library/mtbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "library/release.h"
#include "library/load.h"
#include "platform/files.h"
#include "host/shutdown.h"
#include "host/track.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

constexpr uint16_t OBJLENMAX = OMAXBLOCK - 17;  // 65,517: alignment room and terminator
constexpr uint16_t LENMAX = OMAXBLOCK - 1;      // 65,533: terminator

// A read-ahead window over the library stream: the entries of a module lie
// back to back, so one positioned read from an entry's offset on usually
// brings the entries that follow it too. It is valid while the stream is not
// reopened (the library file does not change during a run). The stream's own
// position, after an entry as a plain read leaves it, is set only when the
// stream is used for something else (syncfile).
constexpr uint32_t WINSIZE = 262144;
uint8_t winbuf[WINSIZE];
struct {
  bool valid, eof;  // eof: the read ended at the end of the file
  uint32_t gen;     // dos::reopencount() at the read
  long start;
  uint32_t len;
} win;
long owed = -1;  // where the stream should be, or -1
uint32_t owedgen;

// the len bytes at offset fp of the library as the window holds them, or
// null when the window cannot hold them all
const uint8_t* window(long fp, uint16_t len) {
  uint32_t gen = dos::reopencount();
  bool hit = win.valid && win.gen == gen && fp >= win.start && fp + len <= win.start + long(win.len);
  if (!hit && fp >= 0 && len <= WINSIZE) {
    long n = dos::dpread(file, winbuf, WINSIZE, fp);
    if (n < 0) return nullptr;
    win = {true, n < long(WINSIZE), gen, fp, uint32_t(n)};
    hit = fp + len <= win.start + long(win.len);
  }
  if (!hit) return nullptr;
  owed = fp + long(len);
  owedgen = gen;
  return winbuf + (fp - win.start);
}

// len bytes from offset fp of the library into dst: the count read
size_t readlib(long fp, uint8_t* dst, uint16_t len) {
  uint32_t gen = dos::reopencount();
  bool hit = win.valid && win.gen == gen && fp >= win.start &&
             (fp + len <= win.start + long(win.len) || (win.eof && fp <= win.start + long(win.len)));
  if (!hit && fp >= 0 && len <= WINSIZE) {
    long n = dos::dpread(file, winbuf, WINSIZE, fp);
    if (n >= 0) {
      win = {true, n < long(WINSIZE), gen, fp, uint32_t(n)};
      hit = true;
    }
  }
  if (!hit) {
    owed = -1;
    if (std::fseek(file, fp, SEEK_SET) != 0) return 0;
    return std::fread(dst, 1, len, file);
  }
  long have = win.start + long(win.len) - fp;
  size_t got = have < long(len) ? size_t(have) : len;
  std::memcpy(dst, winbuf + (fp - win.start), got);
  owed = fp + long(got);
  owedgen = gen;
  return got;
}

// the "obj" entry that entry i belongs to (of its own library), or -1
// While a pass that neither sorts nor changes the table runs, the "obj"
// entries are indexed once by name, then by index: the lookup gives what
// moduleof gives (the first of the same library, else the first at all).
int16_t ownerindex[OBJMAX];
int nowners = -1;  // -1: no index

int owner(int i) {
  if (nowners < 0) return moduleof(i);
  const char* name = obj[i].objname;
  auto lo = std::lower_bound(ownerindex, ownerindex + nowners, name, [](int16_t a, const char* n) {
    return std::strncmp(obj[a].name, n, OBJNAMESIZE) < 0;
  });
  int any = -1;
  for (auto p = lo; p < ownerindex + nowners && std::strncmp(obj[*p].name, name, OBJNAMESIZE) == 0; p++) {
    if (obj[*p].file == obj[i].file) return *p;
    if (any < 0) any = *p;
  }
  return any;
}

// the data address of entry i: aligned for an "obj" entry
dos::farptr dataaddr(int i) { return istype(i, "obj") ? objdata(i) : obj[i].p; }

bool borrowless;  // set by a pass in which no entry borrows

// give back a module's block; the entries that borrow from it lose their
// pointer, and every control record that holds code in it loses its code
void freemodule(int m) {
  unlinkcode(obj[m].p, span(m));
  ofree(obj[m].p);
  obj[m].p = 0;
  for (int k = 0; k < objl && !borrowless; k++)
    if ((obj[k].stat & OBJ_BORROWS) && std::strcmp(obj[k].objname, obj[m].name) == 0) {
      obj[k].p = 0;
      obj[k].stat &= uint16_t(~OBJ_BORROWS);
    }
}

// Retained entries copied as they lie. In the retention pass an entry that
// is not loaded would be loaded, written and released again; when that is
// sure to succeed its bytes go from the read-ahead window straight to the
// new library instead of through the object space. The object space is
// still asked for the blocks the load would take, in the same order, and
// they are given back as the release would give them, so every allocation
// after it finds the arena as it would have.
bool copyon;
struct {
  uint32_t gen;
  bool valid;
  long size;
} libsize;

// the file name of entry i's library, or null
const char* libof(int i) { return (obj[i].file > 0 && obj[i].file <= objfl) ? objf[obj[i].file] : nullptr; }
// the types whose data a library holds and loadobjt loads
bool loadtype(int i) { return istype(i, "obj") || istype(i, "cod") || istype(i, "lst") || istype(i, "sta"); }

// the bytes a load of entry i asks the object space for
uint16_t loadsize(int i) { return uint16_t(obj[i].len + (istype(i, "obj") ? 17 : 1)); }

// would loado take entry i whole from the library stream?
bool loadable(int i) {
  uint32_t gen = dos::reopencount();
  if (!libsize.valid || libsize.gen != gen) {
    long size = dos::dsize(file);
    libsize = {gen, size >= 0, size};
    if (!libsize.valid) return false;
  }
  return obj[i].len <= (istype(i, "obj") ? OBJLENMAX : LENMAX) && obj[i].fpointer >= 0 &&
         obj[i].fpointer + long(obj[i].len) <= libsize.size;
}

}  // namespace

void copyretained(bool on) { copyon = on; }

bool copysave(int i) {
  if (!copyon || obj[i].p || !file) return false;
  if (!loadtype(i)) return false;
  const char* lib = libof(i);
  if (!lib) return false;
  std::FILE* keep = dos::dfreopenkeep(lib, "rb", file);
  if (keep != file || !keep) {
    file = keep;  // as the load would leave it; the load goes on from there
    return false;
  }
  int m = -1;
  if (istype(i, "cod")) {
    m = owner(i);
    if (m < 0) return false;
    if (obj[m].p)
      m = -1;
    else if (!loadable(m))
      return false;
  }
  if (!loadable(i)) return false;
  dos::farptr a = m >= 0 ? otake(loadsize(m)) : 0;
  if (m >= 0 && !a) return false;
  dos::farptr b = otake(loadsize(i));
  if (b) ofree(b);
  if (a) ofree(a);
  if (!b) return false;
  const uint8_t* data = window(obj[i].fpointer, obj[i].len);
  if (!data) return false;
  if (obj[i].len) std::fwrite(data, 1, obj[i].len, outfile);
  return true;
}

namespace {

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
  size_t got = readlib(obj[i].fpointer, dos::at(w, obj[i].len), obj[i].len);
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

}  // namespace

int mbuf(int f, int i) {
  switch (f) {
    case OP_LOAD: return loado(i);
    case OP_SAVE: return saveo(i);
    case OP_RELEASE: return rel(i);
    case OP_CREATE: return objnew(i);
    default: {
      char num[16];
      std::snprintf(num, sizeof num, "%d", f);
      msg1("MTNF", "[mtbuf]", num);
      return 0;
    }
  }
}

void noborrowers(bool on) { borrowless = on; }

void mtbuf_reset() {
  libsize = {};
  copyon = false;
  win = {};
  owed = -1;
  owedgen = 0;
  nowners = -1;
  borrowless = false;
}

void indexowners(bool on) {
  nowners = -1;
  if (!on) return;
  nowners = 0;
  for (int k = 0; k < objl && k < OBJMAX; k++)
    if (istype(k, "obj")) ownerindex[nowners++] = int16_t(k);
  std::stable_sort(ownerindex, ownerindex + nowners, [](int16_t a, int16_t b) {
    return std::strncmp(obj[a].name, obj[b].name, OBJNAMESIZE) < 0;
  });
}

void syncfile() {
  if (owed >= 0 && file && owedgen == dos::reopencount()) std::fseek(file, owed, SEEK_SET);
  owed = -1;
}

int getobj(char* type, char* name, int* i) {
  if (!findobj(type, name, i)) return 0;
  if (obj[*i].p) return 1;
  return loadobjt(*i) ? 1 : 0;
}

int loadobjt(int i) {
  release(i);
  const char* lib = libof(i);
  // the stream stays open while the entries come from the same library
  file = dos::dfreopenkeep(lib, "rb", file);
  if (!file) {
    msg1("FILO", "[loadobjt]", lib ? lib : "");
    return 0;
  }
  if (!loadtype(i)) return 0;
  if (istype(i, "cod")) {
    int m = owner(i);
    if (m < 0) {
      msg1("NOOBJ", "[load, loadobjt]", obj[i].objname);
      return 0;
    }
    if (!obj[m].p && !mbuf(OP_LOAD, m)) return 0;
  }
  return mbuf(OP_LOAD, i);
}

}  // namespace krel
