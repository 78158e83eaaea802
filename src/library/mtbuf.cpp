#include "library/mtbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "entries/obj.h"
#include "library/release.h"
#include "library/load.h"
#include "platform/files.h"
#include "host/shutdown.h"
#include "host/track.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"
#include "platform/bind.h"

namespace krel {

stream::stream() { std::fill(planat, planat + OBJMAX, int16_t(-1)); }

stream& io() { return *bound().io; }

namespace {

using shared = stream::shared;

constexpr uint16_t OBJLENMAX = OMAXBLOCK - 17;  // 65,517: alignment room and terminator
constexpr uint16_t LENMAX = OMAXBLOCK - 1;      // 65,533: terminator

// A window over the library stream, filled by positioned reads. Without a
// plan a read goes ahead from an entry's offset: the entries of a module
// lie back to back, so it usually brings the entries that follow it too.
// A pass that knows the order in which it will ask for entries gives it as
// a plan (readplan); a read for a planned entry then takes that entry and
// the entries planned right after it that lie near it in the file, so a
// library whose file order is not the pass's order is read about once, not
// a window per entry. The window is valid while the stream is not reopened
// (the library file does not change during a run). The stream's own
// position, after an entry as a plain read leaves it, is set only when the
// stream is used for something else (syncfile).
constexpr uint32_t WINSIZE = 262144;
uint8_t* winbuf() {
  std::unique_ptr<uint8_t[]>& b = io().winbuf;
  if (!b) b.reset(new uint8_t[WINSIZE]);
  return b.get();
}

// bytes between planned entries that one read may carry along
constexpr long PLANGAP = 4096;

// the part of the library one read for entry i takes: [*lo, *lo + return)
uint32_t extent(int i, long* lo) {
  long fp = obj[i].fpointer, hi = fp + long(obj[i].len);
  *lo = fp;
  // an entry no plan names is read alone: checks and links ask for entries
  // in no order the file keeps, and a window each would read the library
  // many times over
  if (io().nplan == 0 || i < 0 || i >= OBJMAX || io().planat[i] < 0) return obj[i].len ? obj[i].len : 1;
  long used = obj[i].len;
  for (int k = io().planat[i] + 1; k < io().nplan && io().plan[k] < objl; k++) {
    const struct obj& o = obj[io().plan[k]];
    if (o.file != obj[i].file || o.fpointer < 0) break;
    long l = std::min(*lo, long(o.fpointer)), h = std::max(hi, long(o.fpointer) + long(o.len));
    used += o.len;
    if (h - l > long(WINSIZE) || (h - l) - used > PLANGAP) break;
    *lo = l;
    hi = h;
  }
  return uint32_t(hi - *lo);
}

// does the window hold the len bytes at fp (or all of them the file has)?
bool holds(long fp, uint16_t len, bool tofileend) {
  return io().win.valid && io().win.gen == dos::reopencount() && fp >= io().win.start &&
         (fp + len <= io().win.start + long(io().win.len) || (tofileend && io().win.eof && fp <= io().win.start + long(io().win.len)));
}

// a window read for entry i; false when the stream cannot be read
bool fill(int i) {
  long lo;
  uint32_t n = extent(i, &lo);
  long got = dos::dpread(libs().file, winbuf(), n, lo);
  if (got < 0) return false;
  io().win = {true, got < long(n), dos::reopencount(), lo, uint32_t(got)};
  return true;
}

// entry i's bytes as the window holds them, or null when it cannot hold
// them all
const uint8_t* window(int i) {
  long fp = obj[i].fpointer;
  uint16_t len = obj[i].len;
  if (!holds(fp, len, false) && (fp < 0 || !fill(i) || !holds(fp, len, false))) return nullptr;
  io().owed = fp + long(len);
  io().owedgen = io().win.gen;
  return winbuf() + (fp - io().win.start);
}

// is entry i planned? a read for it then takes the entries after it too
bool planned(int i) { return io().nplan > 0 && i >= 0 && i < OBJMAX && io().planat[i] >= 0; }

// entry i's bytes from the library into dst: the count read. An entry no
// plan names is read alone (extent), so it goes to dst at once rather than
// through the window.
size_t readlib(int i, uint8_t* dst) {
  long fp = obj[i].fpointer;
  uint16_t len = obj[i].len;
  if (!holds(fp, len, true) && fp >= 0 && len && !planned(i)) {
    long got = dos::dpread(libs().file, dst, len, fp);
    if (got >= 0) {
      io().owed = fp + got;
      io().owedgen = dos::reopencount();
      return size_t(got);
    }
  }
  if (!holds(fp, len, true) && (fp < 0 || !fill(i))) {
    io().owed = -1;
    if (std::fseek(libs().file, fp, SEEK_SET) != 0) return 0;
    return std::fread(dst, 1, len, libs().file);
  }
  if (!holds(fp, len, true)) {
    // the file ends before the entry begins
    io().owed = fp;
    io().owedgen = io().win.gen;
    return 0;
  }
  long have = io().win.start + long(io().win.len) - fp;
  size_t got = have < long(len) ? size_t(have) : len;
  if (got) std::memcpy(dst, winbuf() + (fp - io().win.start), got);
  io().owed = fp + long(got);
  io().owedgen = io().win.gen;
  return got;
}

// the "obj" entry that entry i belongs to (of its own library), or -1
// While a pass that neither sorts nor changes the table runs, the "obj"
// entries are indexed once by name, then by index: the lookup gives what
// moduleof gives (the first of the same library, else the first at all).

int owner(int i) {
  if (io().nowners < 0) return moduleof(i);
  const char* name = obj[i].objname;
  auto lo = std::lower_bound(io().ownerindex, io().ownerindex + io().nowners, name, [](int16_t a, const char* n) {
    return std::strncmp(obj[a].name, n, OBJNAMESIZE) < 0;
  });
  int any = -1;
  for (auto p = lo; p < io().ownerindex + io().nowners && std::strncmp(obj[*p].name, name, OBJNAMESIZE) == 0; p++) {
    if (obj[*p].file == obj[i].file) return *p;
    if (any < 0) any = *p;
  }
  return any;
}

// the data address of entry i: aligned for an "obj" entry
dos::farptr dataaddr(int i) { return istype(i, "obj") ? objdata(i) : obj[i].p; }


// give back a module's block; the entries that borrow from it lose their
// pointer, and every control record that holds code in it loses its code
void freemodule(int m) {
  unlinkcode(obj[m].p, span(m));
  ofree(obj[m].p);
  obj[m].p = 0;
  for (int k = 0; k < objl && !io().borrowless; k++)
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

// the file name of entry i's library, or null
const char* libof(int i) { return (obj[i].file > 0 && obj[i].file <= libs().objfl) ? libs().objf[obj[i].file] : nullptr; }
// the types whose data a library holds and loadobjt loads
bool loadtype(int i) { return istype(i, "obj") || istype(i, "cod") || istype(i, "lst") || istype(i, "sta"); }

// the bytes a load of entry i asks the object space for
uint16_t loadsize(int i) { return uint16_t(obj[i].len + (istype(i, "obj") ? 17 : 1)); }

// would loado take entry i whole from the library stream?
bool loadable(int i) {
  uint32_t gen = dos::reopencount();
  if (!io().libsize.valid || io().libsize.gen != gen) {
    long size = dos::dsize(libs().file);
    io().libsize = {gen, size >= 0, size};
    if (!io().libsize.valid) return false;
  }
  return obj[i].len <= (istype(i, "obj") ? OBJLENMAX : LENMAX) && obj[i].fpointer >= 0 &&
         obj[i].fpointer + long(obj[i].len) <= io().libsize.size;
}

// The output of the retention pass. A retained entry's bytes go from the
// library straight into this buffer, read where they lie: one scattered
// read takes the entry and the entries planned after it that lie together
// in the library, in whatever order the file holds them, each into its
// place in the buffer. The buffer goes to the new library's file directly
// (outfile hands its file over for the pass) in blocks of OUTBLOCK that
// end at a multiple of OUTBLOCK in the file, which the system writes
// fastest; so no byte is copied twice on its way, and the library's read
// order need not be its write order. The buffer is the stream's own
// memory (libbuffer), which the stream leaves alone while the pass has the
// file; what is left after the last whole block, less than a block and so
// less than the stream's buffer, is given to the stream at the end.
constexpr uint32_t OUTBLOCK = 262144;
constexpr uint32_t STAGESIZE = OUTBLOCK + 65536;  // a block and an entry
static_assert(STAGESIZE == LIBBUFSIZE + SPAREBUFSIZE && OUTBLOCK == LIBBUFSIZE);
constexpr int STAGEMAX = 128;  // entries one read may bring
uint8_t* stage() {
  std::unique_ptr<uint8_t[]>& b = io().stage;
  if (!b) b.reset(new uint8_t[STAGESIZE]);
  return b.get();
}
uint8_t* gapbuf() {
  std::unique_ptr<uint8_t[]>& b = io().gapbuf;
  if (!b) b.reset(new uint8_t[PLANGAP]);
  return b.get();
}

// Bytes of the buffer that the library holds as they are to be written:
// where the file system copies inside the system, a read of entries that
// lie back to back in the library, in the order they are planned, is not
// made when they are at an offset that differs from their place in the new
// library by whole blocks of the file system (a library's unchanged part,
// as an update in table order keeps it), or, where the system copies at
// any offsets, when they are many or go on what is noted already (the part
// behind a deleted module); the buffer only notes where the bytes are, and
// its write has the system copy them from the library (sharing the blocks,
// a clone, where it clones). Short runs are read: each copy is a call, and
// a library in another order than its table is many short runs.
// Every decision of the pass (what goes when, what a failed write hands
// on) stays as with the bytes read: where the bytes themselves are needed
// (given to the stream, or when the system cannot copy) they are read then.
constexpr uint32_t SHAREDMIN = 4096;            // less is read as before
constexpr uint32_t UNALIGNEDMIN = OUTBLOCK / 2;  // a run noted off the blocks alone

// Noted pieces that follow each other in the library and in the new one
// are copied in one call, as late as the next bytes of another kind are
// written, where no write of the pass can fail for the file size limit.
// Where a write can fail for the limit, each block goes when the buffer
// would write it, so a failure is met where it was always met.

// no noted bytes at or past stage[n]: what lies there is written anew
void clipshares(uint32_t n) {
  int k = 0;
  for (int j = 0; j < io().nshares; j++) {
    if (io().shares[j].at >= n) continue;
    io().shares[k] = io().shares[j];
    if (io().shares[k].at + io().shares[k].len > n) io().shares[k].len = n - io().shares[k].at;
    k++;
  }
  io().nshares = k;
}

// the bytes at src of the library into dst, zeros for what it no longer has
void readshared(uint8_t* dst, long src, uint32_t len) {
  long got = dos::dpread(libs().file, dst, len, src);
  if (got < 0) got = 0;
  if (uint32_t(got) < len) std::memset(dst + got, 0, len - uint32_t(got));
}

// every noted piece read into its place in the buffer
void materialize() {
  for (int j = 0; j < io().nshares; j++) readshared(stage() + io().shares[j].at, io().shares[j].src, io().shares[j].len);
  io().nshares = 0;
}

// the buffer moved w bytes down, as its memmove moves it
void shiftshares(uint32_t w) {
  int k = 0;
  for (int j = 0; j < io().nshares; j++) {
    shared x = io().shares[j];
    if (x.at + x.len <= w) continue;
    if (x.at < w) {
      x.src += long(w - x.at);
      x.len -= w - x.at;
      x.at = 0;
    } else {
      x.at -= w;
    }
    io().shares[k++] = x;
  }
  io().nshares = k;
}

// the bytes at src of the library into the new library's file, read and
// written here: false on a failed write (*done the bytes written)
bool writeread(long src, size_t n, size_t* done) {
  uint8_t piece[16384];
  *done = 0;
  while (*done < n) {
    uint32_t len = uint32_t(std::min(sizeof piece, n - *done));
    readshared(piece, src + long(*done), len);
    size_t d = 0;
    bool ok = dos::writedirect(libs().outfile, piece, len, &d);
    *done += d;
    if (!ok) return false;
  }
  return true;
}

// n bytes of the library from src copied to the new library's file at its
// position at: false on a failed write (*done the bytes written)
bool copyout(long src, long at, size_t n, size_t* done) {
  *done = 0;
  if (io().nocopy) return writeread(src, n, done);
  dos::copied c = dos::copyrange(libs().file, src, libs().outfile, at, n, done, io().clones);
  if (c == dos::copied::failed) return false;
  if (c == dos::copied::all) return true;
  // the rest read and written here, and nothing more noted
  io().nocopy = true;
  size_t d = 0;
  bool ok = writeread(src + long(*done), n - *done, &d);
  *done += d;
  return ok;
}

void givelibrary(long src, size_t n);
void givestream(uint32_t at, uint32_t n);

// The pending copy made, before the bytes at stage[x] on; false when it
// failed: the stream then has the file again at the failure and has been
// given what was not written, the rest of the copy and the buffer from x.
bool sendpending(uint32_t x) {
  if (io().pending.len == 0) return true;
  size_t d = 0;
  bool ok = copyout(io().pending.src, io().pending.at, size_t(io().pending.len), &d);
  long src = io().pending.src + long(d), left = io().pending.len - long(d), at = io().pending.at + long(d);
  io().pending = {};
  if (ok) return true;
  io().out.on = false;
  dos::handback(libs().outfile, at);
  givelibrary(src, size_t(left));
  givestream(x, io().out.n - x);
  io().out.n = 0;
  io().out.count = io().out.taken = 0;
  io().nshares = 0;
  return false;
}

// stage[0, w) written to the new library's file at out.pos: its noted
// pieces copied by the system, the rest written; false on a failed write
// (*done the bytes written), *handed when a failed pending copy has
// already given the stream everything
bool writestage(uint32_t w, size_t* done, bool* handed) {
  *done = 0;
  *handed = false;
  uint32_t at = 0;
  for (int j = 0; at < w; j++) {
    uint32_t next = j < io().nshares ? std::min(io().shares[j].at, w) : w;
    if (next > at) {
      if (!sendpending(at)) {
        *handed = true;
        return false;
      }
      size_t d = 0;
      bool ok = dos::writedirect(libs().outfile, stage() + at, next - at, &d);
      *done += d;
      if (!ok) return false;
      at = next;
    }
    if (j >= io().nshares || at >= w) break;
    uint32_t end = std::min(io().shares[j].at + io().shares[j].len, w);
    long src = io().shares[j].src, to = io().out.pos + long(at), len = long(end - at);
    if (io().deferok) {
      if (io().pending.len && io().pending.src + io().pending.len == src && io().pending.at + io().pending.len == to) {
        io().pending.len += len;
      } else {
        if (!sendpending(at)) {
          *handed = true;
          return false;
        }
        io().pending = {src, to, len};
      }
      *done += size_t(len);
    } else {
      size_t d = 0;
      bool ok = copyout(src, to, size_t(len), &d);
      *done += d;
      if (!ok) return false;
    }
    at = end;
  }
  return true;
}

// The stream buffers in this same memory, from its start, so bytes given
// to it from here go through a copy: the stream never copies onto the
// bytes it is given. givepieces gives n bytes at stage[at] a small piece
// at a time; for fewer bytes than its buffer holds, given to the empty
// stream, that is what one write of them does (nothing is written before
// the buffer is full).
void givepieces(uint32_t at, uint32_t n) {
  materialize();
  uint8_t piece[4096];
  for (uint32_t k = 0; k < n;) {
    uint32_t len = std::min(uint32_t(sizeof piece), n - k);
    std::memcpy(piece, stage() + at + k, len);
    std::fwrite(piece, 1, len, libs().outfile);
    k += len;
  }
}

// n bytes at stage[at] given to the stream as one write, which a failed
// write of the buffer hands on
void givestream(uint32_t at, uint32_t n) {
  if (n == 0) return;
  materialize();
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[n]);
  if (copy) {
    std::memcpy(copy.get(), stage() + at, n);
    std::fwrite(copy.get(), 1, n, libs().outfile);
    return;
  }
  // without the memory for a copy, a piece at a time: the write already
  // failed, so the stream fails too, if not in the same place
  givepieces(at, n);
}

// n bytes of the library from src given to the stream, a piece at a time
void givelibrary(long src, size_t n) {
  uint8_t piece[4096];
  for (size_t k = 0; k < n;) {
    uint32_t len = uint32_t(std::min(sizeof piece, n - k));
    readshared(piece, src + long(k), len);
    std::fwrite(piece, 1, len, libs().outfile);
    k += len;
  }
}

// the buffer written up to the last block boundary it reaches, all of it
// when whole; on a failed write the stream takes its file back and is
// given the rest, so it fails and says so as it would have
bool flushstage(bool whole) {
  uint32_t w = io().out.n;
  if (!whole) {
    long end = io().out.pos + long(io().out.n), cut = end - end % long(OUTBLOCK);
    w = cut > io().out.pos ? uint32_t(cut - io().out.pos) : 0;
  }
  size_t done = 0;
  bool handed = false;
  bool ok = writestage(w, &done, &handed);
  if (handed) return false;
  io().out.pos += long(done);
  io().out.count = io().out.taken = 0;
  if (!ok) {
    io().out.on = false;
    dos::handback(libs().outfile, io().out.pos);
    givestream(uint32_t(done), io().out.n - uint32_t(done));
    io().out.n = 0;
    return false;
  }
  io().out.n -= w;
  if (io().out.n) std::memmove(stage(), stage() + w, io().out.n);
  shiftshares(w);
  clipshares(io().out.n);
  return true;
}

// room for n more bytes in the buffer; false when it cannot be made
bool stageroom(uint32_t n) { return n <= STAGESIZE - io().out.n || (flushstage(false) && n <= STAGESIZE - io().out.n); }

// n bytes appended to the buffer, over whatever was read ahead
void stageput(const uint8_t* src, uint32_t n) {
  io().out.count = io().out.taken = 0;
  if (!stageroom(n) && io().out.on) flushstage(true);
  if (!io().out.on) {
    std::fwrite(src, 1, n, libs().outfile);
    return;
  }
  clipshares(io().out.n);
  std::memcpy(stage() + io().out.n, src, n);
  io().out.n += n;
}


// entry i's bytes read into the buffer at stage[n], with those of the
// entries planned after it that fit and lie near it; false when they
// cannot be read
bool stageread(int i) {
  struct member {
    long fp;
    uint32_t len, at;
    int order;  // its place among the planned entries read
  } m[STAGEMAX];
  // Entries are added in plan order while they fit; the read takes the
  // longest run of them that leaves at most PLANGAP unread bytes between
  // them (a module's entries need not be planned in file order, so a gap
  // may be filled by an entry planned a little later).
  constexpr int LOOKAHEAD = 8;
  int nm = 0, good = 0;
  uint32_t total = 0;
  long lo = 0, hi = 0, goodlo = 0, goodhi = 0;
  int at = (io().nplan && i < OBJMAX) ? io().planat[i] : -1;
  long left = long(OUTBLOCK) - (io().out.pos + long(io().out.n)) % long(OUTBLOCK);
  for (int k = at; nm < STAGEMAX && nm - good <= LOOKAHEAD; k++) {
    if (k >= io().nplan) break;
    int j = k < 0 ? i : io().plan[k];
    if (j >= objl || (nm && obj[j].file != obj[i].file)) break;
    long fp = obj[j].fpointer;
    uint32_t len = obj[j].len;
    if (fp < 0 || fp + long(len) > io().libsize.size || len > STAGESIZE - io().out.n - total) break;
    long l = nm ? std::min(lo, fp) : fp, h = nm ? std::max(hi, fp + long(len)) : fp + long(len);
    // kept in file order; overlapping entries are not read together
    int p = nm;
    while (p > 0 && m[p - 1].fp > fp) p--;
    if ((p > 0 && m[p - 1].fp + long(m[p - 1].len) > fp) || (p < nm && fp + long(len) > m[p].fp)) break;
    for (int q = nm; q > p; q--) m[q] = m[q - 1];
    m[p] = {fp, len, io().out.n + total, nm};
    nm++;
    total += len;
    lo = l;
    hi = h;
    if ((h - l) - long(total) <= PLANGAP) {
      good = nm;
      goodlo = l;
      goodhi = h;
    }
    // a read ends with the entry that reaches the next block's end, so that
    // little is left in the buffer behind the block when it goes
    if (k < 0 || long(total) >= left) break;
  }
  if (good == 0) return false;
  clipshares(io().out.n);
  uint32_t goodbytes = 0;
  bool inorder = true;
  for (int q = 0; q < nm; q++)
    if (m[q].order < good) {
      goodbytes += m[q].len;
      inorder = inorder && m[q].order == q;
    }
  long to = io().out.pos + long(io().out.n);
  bool noted = false;
  shared* last = io().nshares ? &io().shares[io().nshares - 1] : nullptr;
  bool joins = last && last->at + last->len == io().out.n && last->src + long(last->len) == goodlo;
  if (!io().nocopy && inorder && goodbytes >= SHAREDMIN && goodbytes == uint32_t(goodhi - goodlo) &&
      ((goodlo - to) % dos::CLONEBLOCK == 0 || (!io().clones && (joins || goodbytes >= UNALIGNEDMIN)))) {
    // noted, not read: one piece with the one before it where they join
    if (joins) {
      last->len += goodbytes;
      noted = true;
    } else if (io().nshares < SHAREDMAX) {
      io().shares[io().nshares++] = {io().out.n, goodbytes, goodlo};
      noted = true;
    }
  }
  if (!noted) {
    dos::piece pieces[2 * STAGEMAX];
    int np = 0;
    long end = goodlo;
    for (int q = 0; q < nm; q++) {
      if (m[q].order >= good) continue;
      if (m[q].fp > end) pieces[np++] = {gapbuf(), size_t(m[q].fp - end)};
      pieces[np++] = {stage() + m[q].at, m[q].len};
      end = m[q].fp + long(m[q].len);
    }
    long got = dos::readpieces(libs().file, goodlo, pieces, np);
    if (got < goodhi - goodlo) return false;
  }
  io().out.first = at < 0 ? 0 : at;
  io().out.count = at < 0 ? 0 : good;
  io().out.taken = 0;
  io().out.gen = dos::reopencount();
  return true;
}

// entry i's bytes taken into the buffer: read ahead already, or read now
bool stagecopy(int i) {
  uint32_t len = obj[i].len;
  bool ahead = io().out.taken < io().out.count && io().out.gen == dos::reopencount() && io().plan[io().out.first + io().out.taken] == i;
  if (!ahead) {
    io().out.count = io().out.taken = 0;
    // a whole block in the buffer goes first
    long end = io().out.pos + long(io().out.n);
    if (end - end % long(OUTBLOCK) > io().out.pos && !flushstage(false)) return false;
    if (!stageroom(len)) return false;
    if (!stageread(i)) return false;
  }
  io().out.taken++;
  io().out.n += len;
  io().owed = obj[i].fpointer + long(len);
  io().owedgen = dos::reopencount();
  return true;
}


}  // namespace

char* libbuffer() { return reinterpret_cast<char*>(stage()); }
char* sparebuffer() { return reinterpret_cast<char*>(stage() + LIBBUFSIZE); }

void flushretained() {
  if (io().out.on && libs().outfile && flushstage(true)) sendpending(0);
}

long outpos() { return io().out.on ? io().out.pos + long(io().out.n) : std::ftell(libs().outfile); }

namespace {

// The room on the disk for the planned entries is taken when the pass
// begins (dreserve); reservedend is where it ends, or -1. Should the pass
// write less, what lies past the file's end is given back when it ends.
constexpr long RESERVEMIN = long(OUTBLOCK);  // less is not worth a call

long plannedbytes() {
  long n = 0;
  for (int k = 0; k < io().nplan; k++)
    if (io().plan[k] < objl) n += long(obj[io().plan[k]].len);
  return n;
}

}  // namespace

void copyretained(bool on) {
  io().copyon = on;
  // with nothing to copy the stream keeps its file (and its blocks' places)
  if (on && !io().out.on && libs().outfile && objl > 0) {
    long pos = dos::handoff(libs().outfile);
    io().out = {};
    io().out.on = pos >= 0;
    io().out.pos = pos;
    if (!io().out.on && pos >= 0) dos::handback(libs().outfile, pos);
    long n = io().out.on ? plannedbytes() : 0;
    if (n >= RESERVEMIN && dos::dreserve(libs().outfile, pos, n)) io().reservedend = pos + n;
    dos::copier how = io().out.on ? dos::dcopier(libs().outfile) : dos::copier::none;
    io().nocopy = how == dos::copier::none;
    io().clones = how == dos::copier::clones;
    long long limit = dos::sizelimit();
    io().deferok = !io().nocopy && (limit < 0 || limit >= static_cast<long long>(pos) + n);
    io().nolimit = limit < 0;
    return;
  }
  // what is pending goes first, into the room taken for it
  if (!on && io().out.on) sendpending(0);
  if (!on && io().reservedend >= 0) {
    if (outpos() < io().reservedend) dos::dunreserve(libs().outfile);
    io().reservedend = -1;
  }
  if (!on && io().out.on) {
    // the whole blocks go straight to the file; the stream takes the rest
    // (less than a block) from a block's start, so its own writes end where
    // blocks end
    if (flushstage(false) && sendpending(0)) {
      // Where the rest is noted and clones, it is copied as the blocks
      // were. Only without a file size limit: the stream, given less, would
      // meet a limit in the directory at another write.
      bool clonerest = io().deferok && io().nolimit && io().out.n && io().nshares == 1 && io().shares[0].at == 0 && io().shares[0].len == io().out.n;
      if (clonerest) {
        // a failed write has given the stream its file and the rest
        if (flushstage(true) && sendpending(0)) dos::handback(libs().outfile, io().out.pos);
      } else if (dos::handback(libs().outfile, io().out.pos)) {
        givepieces(0, io().out.n);
      } else if (flushstage(true)) {
        sendpending(0);
      }
    }
    io().out = {};
    io().pending = {};
    io().deferok = io().nolimit = false;
  }
}


bool copysave(int i) {
  if (!io().copyon || obj[i].p || !libs().file) return false;
  if (!loadtype(i)) return false;
  const char* lib = libof(i);
  if (!lib) return false;
  if (io().kept.lib == lib && io().kept.f == libs().file && io().kept.gen == dos::reopencount()) {
    std::clearerr(libs().file);
  } else {
    // what is noted or pending of the stream's library is read or copied
    // before the stream may be opened on another
    if (io().out.on) sendpending(0);
    materialize();
    std::FILE* keep = dos::dfreopenkeep(lib, "rb", libs().file);
    if (keep != libs().file || !keep) {
      libs().file = keep;  // as the load would leave it; the load goes on from there
      io().kept = {};
      return false;
    }
    io().kept = {lib, libs().file, dos::reopencount()};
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
  if (io().out.on) return stagecopy(i);
  const uint8_t* data = window(i);
  if (!data) return false;
  if (obj[i].len) std::fwrite(data, 1, obj[i].len, libs().outfile);
  return true;
}

namespace {

// The checks of a load, for loado and for readobjt alike. An entry longer
// than a block of the object space holds is refused as a failed allocation.
bool loadfits(int i) {
  if (obj[i].len > (istype(i, "obj") ? OBJLENMAX : LENMAX)) {
    msg0("MALLOC", "[mtbuf,loado]");
    return false;
  }
  return true;
}

// entry i's bytes from its library into dst; false after SHORTLIB when the
// library ends inside them
bool readentry(int i, uint8_t* dst) {
  size_t got = readlib(i, dst);
  if (got == obj[i].len) return true;
  std::snprintf(token(), sizeof token(), "len %d read %d", int(obj[i].len), int(got));
  char detail[TOKENSIZE];
  std::strcpy(detail, token());
  msg3("SHORTLIB", "[mtbuf,loado]", obj[i].type, obj[i].name, detail);
  return false;
}

int loado(int i) {
  if (!loadfits(i)) return 0;
  uint16_t size = loadsize(i);
  // the block holds what omalloc would give, zeros, where the data do not
  // lie; they are read over the rest
  dos::farptr b = otake(size);
  if (!b) {
    msg0("MALLOC", "[mtbuf,loado]");
    return 0;
  }
  obj[i].p = b;
  obj[i].stat &= uint16_t(~OBJ_BORROWS);
  dos::farptr last = dos::fpadd(b, size - 1);
  dos::farptr w = dataaddr(i);
  if (!readentry(i, dos::at(w, obj[i].len))) {
    // the library ends inside the entry's data: nothing of it is kept
    ofree(b);
    obj[i].p = 0;
    return 0;
  }
  dos::farptr end = dos::fpadd(w, obj[i].len);
  {
    dos::rawaccess raw;  // the pad byte too
    uint32_t lo = dos::lin(b), at = dos::lin(w), hi = lo + ((uint32_t(size) + 1) & ~1u), to = dos::lin(end);
    if (at > lo) dos::fill(b, 0, at - lo);
    if (to < hi) dos::fill(end, 0, hi - to);
  }
  dos::wr8(end, 0);
  if (dos::fpcmp(end, last) > 0) {
    char detail[TOKENSIZE];
    std::snprintf(detail, sizeof detail, "len %d write %d", int(obj[i].len),
                  int(dos::lin(end) - dos::lin(b)));
    msg3("PEND", "[mtbuf,loado]", obj[i].type, obj[i].name, detail);
    return 0;
  }
  if (io().loadwatch) io().loadwatch(i);
  return 1;
}

int saveo(int i) {
  if (!obj[i].len) return 1;
  const uint8_t* data = dos::at(dataaddr(i), obj[i].len);
  if (io().out.on)
    stageput(data, obj[i].len);
  else
    std::fwrite(data, 1, obj[i].len, libs().outfile);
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

std::function<void(int i)> setloadwatch(std::function<void(int i)> watch) {
  std::swap(io().loadwatch, watch);
  return watch;
}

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

void noborrowers(bool on) { io().borrowless = on; }

void readplan(const int16_t* order, int n) {
  io().nplan = 0;
  std::fill(io().planat, io().planat + OBJMAX, int16_t(-1));
  for (int k = 0; k < n && k < OBJMAX; k++)
    if (order[k] >= 0 && order[k] < OBJMAX && io().planat[order[k]] < 0) {
      io().planat[order[k]] = int16_t(io().nplan);
      io().plan[io().nplan++] = order[k];
    }
}

void indexowners(bool on) {
  io().nowners = -1;
  if (!on) return;
  io().nowners = 0;
  for (int k = 0; k < objl && k < OBJMAX; k++)
    if (istype(k, "obj")) io().ownerindex[io().nowners++] = int16_t(k);
  std::stable_sort(io().ownerindex, io().ownerindex + io().nowners, [](int16_t a, int16_t b) {
    return std::strncmp(obj[a].name, obj[b].name, OBJNAMESIZE) < 0;
  });
}

void syncfile() {
  if (io().owed >= 0 && libs().file && io().owedgen == dos::reopencount()) std::fseek(libs().file, io().owed, SEEK_SET);
  io().owed = -1;
}

int getobj(char* type, char* name, int* i) { return findobj(type, name, i) ? getobjat(*i) : 0; }

int getobjat(int i) { return obj[i].p || loadobjt(i) ? 1 : 0; }

namespace {

// The library stream on entry i's library. What the buffer notes or has
// pending of the stream's library is read or copied before the stream may
// be opened on another; the stream stays open while the entries come from
// the same library. 0 after FILO.
int openlibof(int i) {
  if (io().out.on) sendpending(0);
  materialize();
  const char* lib = libof(i);
  libs().file = dos::dfreopenkeep(lib, "rb", libs().file);
  if (!libs().file) {
    msg1("FILO", "[loadobjt]", lib ? lib : "");
    return 0;
  }
  return 1;
}

}  // namespace

int loadobjt(int i) {
  release(i);
  if (!openlibof(i)) return 0;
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

int readobjt(int i, uint8_t* dst) {
  // only where the load and the release would touch nothing but the
  // entry's own block: its module (of a code entry) loaded and held, no
  // start-up running, no one watching loads
  // (a list entry stays loaded after a release)
  if (obj[i].p || obj[i].usage || !(istype(i, "cod") || istype(i, "sta")) || io().loadwatch) return -1;
  if (obj[i].stat & OBJ_STARTING) return -1;
  int m = owner(i);
  if (istype(i, "cod") && (m < 0 || !obj[m].p || !obj[m].usage)) return -1;
  if (m >= 0 && (obj[m].stat & OBJ_STARTING)) return -1;
  // the steps of loadobjt and loado, then of the release
  if (!openlibof(i)) return 0;
  if (!loadfits(i)) return 0;
  // the block the load would take, given back as the release gives it, so
  // the object space is left as a load leaves it; where it has no room the
  // bytes are read all the same: whether the entry fits there is the
  // link's question, which names it
  if (dos::farptr b = otake(loadsize(i))) ofree(b);
  obj[i].stat &= uint16_t(~OBJ_BORROWS);
  return readentry(i, dst) ? 1 : 0;
}

}  // namespace krel
