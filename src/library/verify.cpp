#include "library/verify.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entries/obj.h"
#include "library/release.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/pieces.h"
#include "platform/files.h"
#include "platform/mem.h"
#include "support/msg.h"

namespace krel {

namespace {

using bytes = std::vector<uint8_t>;
constexpr const char* TAG = "[verify]";
constexpr int TYPEWIDTH = OBJTYPESIZE - 1, NAMEWIDTH = OBJNAMESIZE - 1, TIMEWIDTH = OBJTIMESIZE - 1;

verifycount count;

void problem1(const char* code, const char* p1) {
  msg1(code, TAG, p1);
  count.problems++;
}
void problem2(const char* code, const char* p1, const char* p2) {
  msg2(code, TAG, p1, p2);
  count.problems++;
}
void problem3(const char* code, const char* p1, const char* p2, const char* p3) {
  msg3(code, TAG, p1, p2, p3);
  count.problems++;
}

std::string fmt(const char* f, long a, long b = 0, long c = 0) {
  char t[TOKENSIZE];
  std::snprintf(t, sizeof t, f, a, b, c);
  return t;
}

std::string what(int i) { return std::string(obj[i].type) + " " + obj[i].name; }

bytes readwhole(const char* path) {
  bytes b;
  if (std::FILE* f = dos::dfopen(path, "rb")) {
    dos::readall(f, b);
    std::fclose(f);
  }
  return b;
}

long le(const bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int k = 0; k < width; k++) v |= uint32_t(b[at + k]) << (8 * k);
  return width == 2 ? long(int16_t(v)) : long(int32_t(v));
}

// a field of digits only (a leading '-' allowed where signed)
bool digits(const std::string& t, bool sign) {
  size_t at = (sign && !t.empty() && t[0] == '-') ? 1 : 0;
  if (at == t.size()) return false;
  for (size_t k = at; k < t.size(); k++)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  return true;
}

// what is wrong with one directory line (without its LF), or ""
std::string badline(const std::string& line) {
  if (line.size() + 1 > size_t(DIRLINESIZE)) return "longer than 99 bytes";
  if (line.empty() || line.back() != '\r') return "does not end in CR LF";
  std::string body = line.substr(0, line.size() - 1);
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    size_t e = body.find(' ', at);
    f.push_back(body.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  if (f.size() != 9) return fmt("has %ld fields separated by single blanks, not 9", long(f.size()));
  for (const std::string& t : f)
    if (t.empty()) return "has an empty field";
  static const char* const types[] = {"obj", "cod", "sta", "lst"};
  if (std::none_of(std::begin(types), std::end(types), [&](const char* t) { return f[0] == t; }))
    return "type '" + f[0] + "' is not obj, cod, sta or lst";
  if (f[1].size() > size_t(NAMEWIDTH) || f[2].size() > size_t(NAMEWIDTH)) return "a name is longer than 11";
  if (f[7].size() > size_t(TIMEWIDTH) || f[8].size() > size_t(TIMEWIDTH)) return "date or time longer than 8";
  if (!digits(f[3], false) || !digits(f[4], false) || !digits(f[5], true) || !digits(f[6], true))
    return "a numeric field is not a decimal number";
  if (f[4].size() > 5 || std::stol(f[4]) > 65535) return "length above 65535";
  return "";
}

// the header against the file, and every line of the directory
void checkfile(const bytes& b) {
  long size = long(b.size());
  long numobj = le(b, 2, 2), pobj = le(b, 4, 4), lenlst = long(uint16_t(le(b, 8, 2))), plst = le(b, 10, 4);
  bool dirok = pobj >= LIBHEADSIZE && pobj <= size;
  if (!dirok) problem2("BADHEAD", "pobj", fmt("%ld outside the file of %ld bytes", pobj, size).c_str());
  bool lstok = plst >= (dirok ? pobj : LIBHEADSIZE) && plst <= size;
  if (!lstok) problem2("BADHEAD", "plst", fmt("%ld outside %ld..%ld", plst, dirok ? pobj : LIBHEADSIZE, size).c_str());
  else if (plst + lenlst != size)
    problem2("BADHEAD", "lenlst", fmt("list area ends at %ld, the file at %ld", plst + lenlst, size).c_str());
  if (numobj > OBJMAX) problem1("TOOMANY", fmt("%ld entries, at most %ld", numobj, OBJMAX).c_str());
  if (!dirok) return;
  long end = lstok ? plst : size;
  long lines = 0, at = pobj;
  while (at < end) {
    const uint8_t* s = b.data() + at;
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(s, '\n', size_t(end - at)));
    long n = lf ? long(lf - s) : end - at;
    std::string line(reinterpret_cast<const char*>(s), size_t(n));
    lines++;
    std::string bad = lf ? badline(line) : "does not end in CR LF";
    if (!bad.empty()) problem2("BADLINE", fmt("%ld", lines).c_str(), bad.c_str());
    at += n + 1;
  }
  if (lines != numobj)
    problem2("BADHEAD", "numobj", fmt("%ld, the directory holds %ld lines", numobj, lines).c_str());
}

bool inside(int i, long pobj) {
  return obj[i].fpointer >= LIBHEADSIZE && long(obj[i].fpointer) + obj[i].len <= pobj;
}

// where every entry's data lies, owners, duplicates
void checkentries(long pobj) {
  std::vector<int> order;
  for (int i = 0; i < objl; i++) {
    if (!inside(i, pobj))
      problem3("OUTSIDE", obj[i].type, obj[i].name,
               fmt("offset %ld length %ld, data area 26..%ld", long(obj[i].fpointer), long(obj[i].len), pobj)
                   .c_str());
    if (obj[i].len) order.push_back(i);
    if ((istype(i, "cod") || istype(i, "sta")) && objindex("obj", obj[i].objname) < 0)
      problem3("ORPHAN", obj[i].type, obj[i].name, ("its module " + std::string(obj[i].objname) + " is not in the library").c_str());
    if (i > 0 && istype(i, obj[i - 1].type) && std::strcmp(obj[i].name, obj[i - 1].name) == 0) {
      msg2("DUPLICATE", TAG, obj[i].type, obj[i].name);
      count.warnings++;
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

// entry i's data through the librarian's loader, released again
bool entrybytes(int i, long pobj, bytes& out) {
  if (!inside(i, pobj)) return false;
  if (!obj[i].p) loadobjt(i);
  if (!obj[i].p) return false;
  out.resize(obj[i].len);
  dos::get(out.data(), istype(i, "obj") ? objdata(i) : obj[i].p, obj[i].len);
  release(i);
  return true;
}

void note(const char* module, const std::string& why) { msg2("NOCHECK", TAG, module, why.c_str()); }

void checkmodule(int mi, long pobj) {
  char module[OBJNAMESIZE];
  std::snprintf(module, sizeof module, "%s", obj[mi].name);
  count.modules++;
  if (!inside(mi, pobj)) return note(module, "its entry lies outside the data area");
  modinfo m;
  char why[TOKENSIZE];
  if (!modread(mi, m, why, sizeof why)) {
    release(mi);
    return problem2("BADMODULE", module, why);
  }
  bytes image(m.length);
  std::vector<bool> have(m.length, false);
  auto place = [&](const bytes& b, size_t at) {
    for (size_t k = 0; k < b.size() && at + k < image.size(); k++) {
      image[at + k] = b[k];
      have[at + k] = true;
    }
  };
  bytes data;
  entrybytes(mi, pobj, data);
  uint16_t objlen = obj[mi].len;
  place(data, 0);
  long held = objlen;
  std::vector<bool> seen(size_t(objl), false);
  seen[size_t(mi)] = true;
  std::string missing;
  bytes main;
  int mc = mainentry(module);
  if (mc >= 0) {
    seen[size_t(mc)] = true;
    if (entrybytes(mc, pobj, main)) {
      place(main, objlen);
      held += long(main.size());
    } else {
      missing += " main code";
    }
  }
  for (const piece& p : m.pieces) {
    int j = pieceentry(module, p);
    if (j < 0) {
      if (mc < 0) missing += std::string(" ") + p.name;
      continue;
    }
    seen[size_t(j)] = true;
    std::string e = what(j);
    if (obj[j].len != p.len)
      problem3("PIECE", module, e.c_str(), fmt("length %ld, its block %ld", long(obj[j].len), long(p.len)).c_str());
    if (obj[j].symidx != p.symidx)
      problem3("PIECE", module, e.c_str(), fmt("symidx %ld, its symbol %ld", long(int16_t(obj[j].symidx)), long(p.symidx)).c_str());
    bytes b;
    if (!entrybytes(j, pobj, b)) {
      if (mc < 0) missing += " " + e;
      continue;
    }
    if (mc >= 0) {
      // a procedure's entry beside the main code must be its piece of it
      long at = long(p.off) - objlen;
      bool same = at >= 0 && size_t(at) + b.size() <= main.size() && std::equal(b.begin(), b.end(), main.begin() + at);
      if (!same) problem3("PIECE", module, e.c_str(), "differs from its block in the main code");
    } else {
      place(b, p.off);
      held += long(b.size());
    }
  }
  for (int j = 0; j < objl; j++)
    if (!seen[size_t(j)] && std::strcmp(obj[j].objname, module) == 0 && (istype(j, "cod") || istype(j, "sta")))
      problem3("STRAY", module, what(j).c_str(), "not a code block of the module");
  if (held > m.length || (missing.empty() && held != m.length))
    problem3("LENGTH", module, fmt("length %ld", long(m.length)).c_str(), fmt("entries hold %ld", held).c_str());
  if (!missing.empty()) return note(module, "no entry holds:" + missing);
  auto gap = std::find(have.begin(), have.end(), false);
  if (gap != have.end()) {
    long at = long(gap - have.begin());
    return note(module, fmt("bytes from %ld of its buffer are in no entry", at));
  }
  uint16_t x = 0;
  for (size_t k = 0; k + 1 < image.size(); k += 2) x ^= uint16_t(image[k] | (image[k + 1] << 8));
  if (image.size() & 1) x ^= image.back();
  count.checked++;
  if (x != 0) problem2("CHKSUM", module, fmt("words xor to 0x%04lX, not 0", long(x)).c_str());
}

}  // namespace

verifycount verifylib(const char* path) {
  count = {};
  bytes b = readwhole(path);
  if (b.size() < size_t(LIBHEADSIZE)) {
    problem2("BADHEAD", "size", fmt("%ld bytes, shorter than a header", long(b.size())).c_str());
    return count;
  }
  checkfile(b);
  long pobj = std::min(le(b, 4, 4), long(b.size()));
  count.entries = objl;
  checkentries(pobj);
  std::vector<objkey> modules;
  for (int i = 0; i < objl; i++)
    if (istype(i, "obj")) modules.push_back(objkey::of(i));
  // loading re-sorts nothing, but look each module up again all the same
  for (const objkey& mod : modules)
    if (int i = mod.find(); i >= 0) checkmodule(i, pobj);
  return count;
}

void verify_reset() { count = {}; }

}  // namespace krel
