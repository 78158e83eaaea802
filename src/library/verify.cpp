#include "library/verify.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entries/obj.h"
#include "format/image.h"
#include "format/libhead.h"
#include "format/member.h"
#include "library/release.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/pieces.h"
#include "pcode/pcode.h"
#include "platform/files.h"
#include "platform/mem.h"
#include "host/track.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

namespace {

using bytes = std::vector<uint8_t>;
constexpr const char* TAG = "[verify]";


void problem1(const char* code, const char* p1) {
  msg1(code, TAG, p1);
  libs().tally.problems++;
}
void problem2(const char* code, const char* p1, const char* p2) {
  msg2(code, TAG, p1, p2);
  libs().tally.problems++;
}
void problem3(const char* code, const char* p1, const char* p2, const char* p3) {
  msg3(code, TAG, p1, p2, p3);
  libs().tally.problems++;
}

std::string fmt(const char* f, long a, long b = 0, long c = 0) {
  char t[TOKENSIZE];
  std::snprintf(t, sizeof t, f, a, b, c);
  return t;
}

std::string what(int i) { return std::string(obj[i].type) + " " + obj[i].name; }

// the header against the file, and every line of the directory; data
// outside the data area is reported per entry of the table
void checkfile(const uint8_t* head, const bytes& tail, long tailat, size_t size) {
  for (const libfmt::finding& f : libfmt::checkimage(head, tail.data(), tailat, size, OBJMAX)) {
    switch (f.what) {
      case libfmt::flaw::toomany: problem1("TOOMANY", f.p1.c_str()); break;
      case libfmt::flaw::unended:
      case libfmt::flaw::line: problem2("BADLINE", f.p1.c_str(), f.p2.c_str()); break;
      case libfmt::flaw::outside: break;
      default: problem2("BADHEAD", f.p1.c_str(), f.p2.c_str()); break;
    }
  }
}

bool inside(int i, long pobj) { return libfmt::datainside(obj[i].fpointer, obj[i].len, pobj); }

// the names of the "obj" entries, sorted
std::vector<std::string> modulenames() {
  std::vector<std::string> v;
  for (int k = 0; k < objl; k++)
    if (istype(k, "obj")) v.push_back(obj[k].name);
  std::sort(v.begin(), v.end());
  return v;
}

// an entry of a module's that no "obj" entry owns (moduleof finds none)
bool orphan(int i, const std::vector<std::string>& modules) {
  if (!libfmt::ismember(obj[i].type)) return false;
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[i].objname, sizeof name);
  name[OBJNAMESIZE - 1] = 0;
  return !std::binary_search(modules.begin(), modules.end(), std::string(name));
}

// where every entry's data lies, owners, duplicates
void checkentries(long pobj) {
  std::vector<int> order;
  const std::vector<std::string> modules = modulenames();
  for (int i = 0; i < objl; i++) {
    if (!inside(i, pobj))
      problem3("OUTSIDE", obj[i].type, obj[i].name,
               fmt("offset %ld length %ld, data area 26..%ld", long(obj[i].fpointer), long(obj[i].len), pobj)
                   .c_str());
    if (obj[i].len) order.push_back(i);
    if (orphan(i, modules))
      problem3("ORPHAN", obj[i].type, obj[i].name, ("its module " + std::string(obj[i].objname) + " is not in the library").c_str());
    if (i > 0 && istype(i, obj[i - 1].type) && std::strcmp(obj[i].name, obj[i - 1].name) == 0) {
      msg2("DUPLICATE", TAG, obj[i].type, obj[i].name);
      libs().tally.warnings++;
    }
  }
  std::stable_sort(order.begin(), order.end(), [](int a, int c) { return obj[a].fpointer < obj[c].fpointer; });
  int reach = -1;  // the entry whose data reaches furthest so far
  for (int i : order) {
    if (reach >= 0 && long(obj[reach].fpointer) + obj[reach].len > obj[i].fpointer)
      problem3("OVERLAP", what(reach).c_str(), what(i).c_str(),
               fmt("%ld..%ld and %ld..", long(obj[reach].fpointer), long(obj[reach].fpointer) + obj[reach].len,
                   long(obj[i].fpointer))
                   .c_str());
    if (reach < 0 || long(obj[i].fpointer) + obj[i].len > long(obj[reach].fpointer) + obj[reach].len) reach = i;
  }
}

// The entries whose objname is a module's name, when they are known: a
// release of the module looks for its code among them alone.
struct kin {
  const std::vector<int>* members = nullptr;
  bool known = false;  // false: look through the whole table
};

// findmember among a module's own entries (members: every entry whose
// objname is the module's name, in table order)
int memberof(const std::vector<int>* members, const char* type, const char* name, int symidx) {
  if (!members) return -1;
  char n[OBJNAMESIZE];
  std::snprintf(n, sizeof n, "%s", name);
  lower(n);
  for (int k : *members)
    if (istype(k, type) && std::strcmp(obj[k].name, n) == 0 && (symidx < 0 ? obj[k].symidx != 0 : obj[k].symidx == symidx))
      return k;
  return -1;
}

int letgo(int i, const kin& k) {
  static const std::vector<int> none;
  return k.known ? releaseamong(i, k.members ? *k.members : none) : release(i);
}

// entry i's data as the librarian's loader gives them, released again, into
// dst (room for the entry's length): read straight from the library where
// nothing else is loaded with it. What a failed read leaves in dst is no
// entry's data.
bool entrybytes(int i, long pobj, uint8_t* dst, const kin& k = {}) {
  if (!inside(i, pobj)) return false;
  if (int r = readobjt(i, dst); r >= 0) return r == 1;
  if (!obj[i].p) loadobjt(i);
  if (!obj[i].p) return false;
  dos::get(dst, istype(i, "obj") ? objdata(i) : obj[i].p, obj[i].len);
  letgo(i, k);
  return true;
}

// the same into out, which was empty: empty again when it fails
bool entrybytes(int i, long pobj, bytes& out, const kin& k = {}) {
  out.resize(std::max<size_t>(obj[i].len, 1));  // somewhere to read no bytes to
  bool ok = entrybytes(i, pobj, out.data(), k);
  out.resize(ok ? obj[i].len : 0);
  return ok;
}

void note(const char* module, const std::string& why) { msg2("NOCHECK", TAG, module, why.c_str()); }

// A module's buffer put together from the entries that hold it, in a
// workspace of the whole check's: a byte no entry gave holds whatever the
// last module left there, and no checksum reads it.
struct assembly {
  const char* module;
  long pobj;
  uint8_t* image = nullptr;  // the buffer, as long as its header says
  size_t size = 0;
  std::vector<std::pair<size_t, size_t>> have;  // the ranges [from, to) some entry gave
  long held = 0;           // the bytes all its entries hold
  std::vector<int> seen;   // the entries that belong to it
  std::string missing;     // what no entry holds
  uint16_t objlen = 0;     // its "obj" entry's length: where the code begins
  int mc = -1;             // its main "cod" entry, if it has one
  bytes main;              // that entry's data
  kin own;                 // the entries named for it
};

// the n bytes of b at at, as far as the buffer reaches (b may be them)
void place(assembly& a, const uint8_t* b, size_t n, size_t at) {
  if (at >= a.size) return;
  n = std::min(n, a.size - at);
  if (n && b != a.image + at) std::memcpy(a.image + at, b, n);
  if (n) a.have.push_back({at, at + n});
}

// does no entry give any of the n bytes at at yet?
bool untouched(const assembly& a, size_t at, size_t n) {
  return std::none_of(a.have.begin(), a.have.end(), [&](const auto& r) { return r.first < at + n && at < r.second; });
}

// the first byte of the buffer that no entry gave: its size when none
size_t firstgap(assembly& a) {
  std::sort(a.have.begin(), a.have.end());
  size_t reach = 0;
  for (const auto& [from, to] : a.have) {
    if (from > reach) break;
    reach = std::max(reach, to);
  }
  return std::min(reach, a.size);
}

// the module entry's data, then the main code's after them
void gather(assembly& a, int mi, const modinfo& m, bytes& work) {
  if (work.size() < m.length) work.resize(m.length);
  a.image = work.data();
  a.size = m.length;
  a.seen.push_back(mi);
  bytes data;
  entrybytes(mi, a.pobj, data, a.own);
  a.objlen = obj[mi].len;
  place(a, data.data(), data.size(), 0);
  a.held = a.objlen;
  a.mc = memberof(a.own.members, "cod", a.module, 0);  // mainentry
  if (a.mc < 0) return;
  a.seen.push_back(a.mc);
  if (entrybytes(a.mc, a.pobj, a.main)) {
    place(a, a.main.data(), a.main.size(), a.objlen);
    a.held += long(a.main.size());
  } else {
    a.missing += " main code";
  }
}

// the entry of one code block: its fields against the block, its data into
// the buffer (or, beside a main code entry, against its piece of it)
void checkpiece(assembly& a, const piece& p, bytes& b) {
  // pieceentry
  int j = std::strcmp(p.name, STATICSNAME) == 0 ? memberof(a.own.members, "sta", a.module, -1)
                                                 : memberof(a.own.members, "cod", p.name, -1);
  if (j < 0) {
    if (a.mc < 0) a.missing += std::string(" ") + p.name;
    return;
  }
  a.seen.push_back(j);
  std::string e = what(j);
  if (obj[j].len != p.len)
    problem3("PIECE", a.module, e.c_str(), fmt("length %ld, its block %ld", long(obj[j].len), long(p.len)).c_str());
  if (obj[j].symidx != p.symidx)
    problem3("PIECE", a.module, e.c_str(), fmt("symidx %ld, its symbol %ld", long(int16_t(obj[j].symidx)), long(p.symidx)).c_str());
  size_t len = obj[j].len;
  // into its place in the buffer at once where it lies inside and no entry
  // gave those bytes yet (a failed read leaves them given by none)
  uint8_t* to = b.data();
  if (a.mc < 0 && size_t(p.off) + len <= a.size && untouched(a, p.off, len))
    to = a.image + p.off;
  else if (b.size() < len)
    to = (b.resize(len), b.data());
  if (!entrybytes(j, a.pobj, to)) {
    if (a.mc < 0) a.missing += " " + e;
    return;
  }
  if (a.mc >= 0) {
    long at = long(p.off) - a.objlen;
    bool same = at >= 0 && size_t(at) + len <= a.main.size() && std::equal(to, to + len, a.main.begin() + at);
    if (!same) problem3("PIECE", a.module, e.c_str(), "differs from its block in the main code");
  } else {
    place(a, to, len, p.off);
    a.held += long(len);
  }
}

// the buffer's length against what its entries hold, then its checksum
// when every byte of it is held
void checkwhole(assembly& a, const modinfo& m) {
  if (a.held > m.length || (a.missing.empty() && a.held != m.length))
    problem3("LENGTH", a.module, fmt("length %ld", long(m.length)).c_str(), fmt("entries hold %ld", a.held).c_str());
  if (!a.missing.empty()) return note(a.module, "no entry holds:" + a.missing);
  if (size_t at = firstgap(a); at < a.size)
    return note(a.module, fmt("bytes from %ld of its buffer are in no entry", long(at)));
  uint16_t x = pc_chksum(a.image, a.size);
  libs().tally.checked++;
  if (x != 0) problem2("CHKSUM", a.module, fmt("words xor to 0x%04lX, not 0", long(x)).c_str());
}

// the entries of a module's that its objname names, by that name: a
// module's strays are found among its own, not in the whole table
using members = std::vector<std::pair<std::string, std::vector<int>>>;
members bymodule() {
  std::vector<int> v;
  for (int j = 0; j < objl; j++)
    if (libfmt::ismember(obj[j].type)) v.push_back(j);
  std::stable_sort(v.begin(), v.end(), [](int x, int y) { return std::strcmp(obj[x].objname, obj[y].objname) < 0; });
  members m;
  for (int j : v) {
    if (m.empty() || m.back().first != obj[j].objname) m.push_back({obj[j].objname, {}});
    m.back().second.push_back(j);
  }
  return m;
}

const std::vector<int>* membersof(const members& m, const char* module) {
  auto it = std::lower_bound(m.begin(), m.end(), module,
                             [](const auto& e, const char* n) { return std::strcmp(e.first.c_str(), n) < 0; });
  return it != m.end() && it->first == module ? &it->second : nullptr;
}

// the buffers one check reuses from module to module (never without a byte:
// an entry of no bytes is read to somewhere too)
struct workspace {
  bytes image = bytes(1), piece = bytes(1);
};

void checkmodule(int mi, long pobj, const members& own, workspace& ws) {
  char module[OBJNAMESIZE];
  std::snprintf(module, sizeof module, "%s", obj[mi].name);
  libs().tally.modules++;
  if (!inside(mi, pobj)) return note(module, "its entry lies outside the data area");
  // the members by module's name stand for the entry's own name only when
  // the copy is that name whole
  kin k{membersof(own, module), strnlen(obj[mi].name, OBJNAMESIZE) < OBJNAMESIZE};
  modinfo m;
  char why[TOKENSIZE];
  if (!modread(mi, m, why, sizeof why)) {
    letgo(mi, k);
    return problem2("BADMODULE", module, why);
  }
  assembly a;
  a.module = module;
  a.pobj = pobj;
  a.own = k;
  // the module stays loaded while its pieces are read, as if in use: each
  // piece's load would load it again, and each release free it
  bool held = obj[mi].p && usageup(mi);
  gather(a, mi, m, ws.image);
  for (const piece& p : m.pieces) checkpiece(a, p, ws.piece);
  if (held) {
    usagedown(mi);
    letgo(mi, k);
  }
  std::sort(a.seen.begin(), a.seen.end());
  if (const std::vector<int>* mine = k.members)
    for (int j : *mine)
      if (!std::binary_search(a.seen.begin(), a.seen.end(), j) &&
          libfmt::ownedby(obj[j].type, obj[j].objname, module))
        problem3("STRAY", module, what(j).c_str(), "not a code block of the module");
  checkwhole(a, m);
}

}  // namespace

// the entries' data come through the loader, so the data area is not read twice
bool readimage(const char* path, uint8_t head[LIBHEADSIZE], bytes& tail, long* tailat, long* size) {
  std::FILE* f = dos::dfopen(path, "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  *size = ok ? std::ftell(f) : -1;
  ok = ok && *size >= 0;
  *tailat = 0;
  if (ok && *size >= LIBHEADSIZE && dos::dpread(f, head, LIBHEADSIZE, 0) == LIBHEADSIZE) {
    long pobj = libfmt::headdecode(head).pobj;
    if (pobj >= LIBHEADSIZE && pobj <= *size) *tailat = pobj;
  }
  if (ok) {
    tail.resize(size_t(*size - *tailat));
    ok = tail.empty() || dos::dpread(f, tail.data(), tail.size(), *tailat) == long(tail.size());
  }
  std::fclose(f);
  if (ok && *tailat == 0 && *size >= LIBHEADSIZE) std::memcpy(head, tail.data(), LIBHEADSIZE);
  return ok;
}

verifycount verifylib(const char* path) {
  libs().tally = {};
  uint8_t head[LIBHEADSIZE] = {};
  bytes tail;
  long tailat = 0, size = 0;
  if (!readimage(path, head, tail, &tailat, &size)) tail.clear(), size = 0;
  if (size < long(LIBHEADSIZE)) {
    problem2("BADHEAD", "size", fmt("%ld bytes, shorter than a header", size).c_str());
    return libs().tally;
  }
  checkfile(head, tail, tailat, size_t(size));
  long pobj = std::min(long(libfmt::headdecode(head).pobj), size);
  libs().tally.entries = objl;
  checkentries(pobj);
  members own = bymodule();
  // a library's entries own their data: no release need look for borrowers
  bool borrows = false;
  for (int k = 0; k < objl && !borrows; k++) borrows = obj[k].stat & OBJ_BORROWS;
  noborrowers(!borrows);
  // loading sorts nothing: the indices hold for the whole check
  workspace ws;
  for (int i = 0; i < objl; i++)
    if (istype(i, "obj") && firstcopy(i) == i) checkmodule(i, pobj, own, ws);
  noborrowers(false);
  return libs().tally;
}


}  // namespace krel
