#include "library/load.h"
#include "library/unload.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "entries/obj.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "library/verify.h"
#include "platform/bind.h"
#include "platform/files.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

registry& libs() { return *bound().libs; }

void libraryfree(registry& r) {
  for (int k = 1; r.objf && k <= r.objfl; k++) _xfree(r.objf[k]);
  _xfree(r.objf);
  _xfree(r.objlst);
  // closed through the reopen, which forgets what was read from it
  r.file = dos::dfreopen(nullptr, "rb", r.file);
  // a run that ended on the way left its outputs open
  for (std::FILE* f : {r.outfile, r.nam, r.lst})
    if (f) std::fclose(f);
  r = {};
}

void writehead(const libhead& h, std::FILE* f) {
  uint8_t b[LIBHEADSIZE] = {};
  libfmt::headencode(h, b);
  for (uint8_t c : b) std::fputc(c, f);
}

int readhead(libhead& h, std::FILE* f) {
  uint8_t b[LIBHEADSIZE] = {};
  // no end-of-file test: a short file reads as 0xFF bytes and fails the version
  for (uint8_t& c : b) c = uint8_t(std::fgetc(f));
  h = libfmt::headdecode(b);
  if (h.version != LIBVERSION) {
    msg0("BADLIB", "[readhead]");
    return 0;
  }
  return 1;
}

namespace {

// A directory line as krel writes it, read in place (a library of 930
// entries has as many lines): nine fields, texts no wider than their
// columns, numbers of digits within their ranges. Anything else is left to
// the general reader, which also says what is wrong. Fields are taken in one
// pass; every refusal is the same refusal, whichever rule it comes from.
// The line is read up to 7 bytes past its NUL, a word at a time.
bool lineend(unsigned char x) { return x == 0 || x == '\r' || x == '\n'; }

// where the field from c on stops: at a blank (unless last), NUL, CR or LF
const char* fieldend(const char* c, bool last) {
  for (;;) {
    uint64_t w = loadle64(c);
    // the lowest byte flagged is the first at or below ' ' (a borrow can
    // flag only bytes above it)
    uint64_t m = (w - BYTES1 * 0x21) & ~w & BYTES80;
    if (!m) {
      c += 8;
      continue;
    }
    c += std::countr_zero(m) / 8;
    auto x = static_cast<unsigned char>(*c);
    if (lineend(x) || (x == ' ' && !last)) return c;
    c++;
  }
}

// the blanks before a field from c on skipped, then a text field of 1 to
// W - 1 characters into dst, NUL-padded: the eight first end at a blank,
// the last (last) at the line's end. Where the field ends, or null when it
// is empty, wider, or ends the line early.
template <size_t W>
const char* quicktext(const char* c, char (&dst)[W], bool last) {
  static_assert(W <= 16);
  while (*c == ' ') c++;
  const char* e = fieldend(c, last);
  size_t n = size_t(e - c);
  if (n == 0 || n > W - 1 || (!last && *e != ' ')) return nullptr;
  auto low = [](size_t k) { return k >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * k)) - 1; };
  // the field's words, what follows it masked off
  char b[16];
  storele64(b, loadle64(c) & low(n));
  storele64(b + 8, n > 8 ? loadle64(c + 8) & low(n - 8) : 0);
  std::memcpy(dst, b, W);
  return e;
}

// the blanks before a field from c on skipped, then a numeric field ended
// by a blank: 1 to 10 digits, a '-' first where signed, within lo..hi.
// Where the field ends, or null.
const char* quicknumber(const char* c, bool sign, long long lo, long long hi, long long* v) {
  while (*c == ' ') c++;
  bool minus = sign && *c == '-';
  if (minus) c++;
  const char* s = c;
  // wraps past 19 digits, refused by the count below
  unsigned long long x = 0;
  for (unsigned d; (d = unsigned(static_cast<unsigned char>(*c)) - '0') < 10; c++) x = x * 10 + d;
  size_t n = size_t(c - s);
  if (n == 0 || n > 10 || *c != ' ') return nullptr;
  long long y = minus ? -static_cast<long long>(x) : static_cast<long long>(x);
  if (y < lo || y > hi) return nullptr;
  *v = y;
  return c;
}

bool quickentry(const char* line, struct obj& o) {
  static_assert(DIRTYPEWIDTH + 1 == OBJTYPESIZE && DIRNAMEWIDTH + 1 == OBJNAMESIZE && DIRTIMEWIDTH + 1 == OBJTIMESIZE);
  struct obj t;
  std::memset(&t, 0, sizeof t);
  const char* c = line;
  long long fp, len, s, symidx;
  if (!(c = quicktext(c, t.type, false)) || !(c = quicktext(c, t.name, false)) ||
      !(c = quicktext(c, t.objname, false)) || !(c = quicknumber(c, false, 0, INT32_MAX, &fp)) ||
      !(c = quicknumber(c, false, 0, UINT16_MAX, &len)) || !(c = quicknumber(c, true, INT16_MIN, UINT16_MAX, &s)) ||
      !(c = quicknumber(c, true, INT16_MIN, UINT16_MAX, &symidx)) || !(c = quicktext(c, t.date, false)) ||
      !quicktext(c, t.time, true))
    return false;
  t.fpointer = int32_t(fp);
  t.len = uint16_t(len);
  t.s = uint16_t(s);
  t.symidx = uint16_t(symidx);
  o = t;
  return true;
}

// The directory's lines as std::fgets(line, DIRLINESIZE + 1, file) gives
// them from h.pobj on, cut from one positioned read of the most they can
// take (no more than the file's size says is there): a line ends after its
// LF, after DIRLINESIZE characters, or at the end of the file. The stream
// is left where those reads leave it, its end-of-file mark too; where the
// positioned read fails the lines come from the stream itself.
class dirlines {
 public:
  dirlines(long pobj, int lines, long size) : buf(room()), pos(pobj) {
    at = end = buf;
    // the library does not change while it is read: its size ends the read
    size_t want = size_t(lines) * DIRLINESIZE;
    if (size >= pobj && size_t(size - pobj) < want) want = size_t(size - pobj);
    long got = 0;
    while (size_t(got) < want) {
      long r = dos::dpread(libs().file, buf + got, want - size_t(got), pobj + got);
      if (r < 0) {
        direct = false;
        std::fseek(libs().file, pobj, SEEK_SET);
        return;
      }
      if (r == 0) break;
      got += r;
    }
    at = buf;
    end = buf + got;
    // the word read past the last line's NUL reads zeros
    std::memset(end, 0, 8);
  }
  ~dirlines() {
    if (!direct) return;
    std::fseek(libs().file, pos + long(at - buf), SEEK_SET);
    // fgets met the end of the file: a read there marks the stream so
    if (eof) std::fgetc(libs().file);
  }
  // the next line, a C string until the next call; null at the end of the file
  const char* next() {
    if (!direct) return std::fgets(own, DIRLINESIZE + 1, libs().file);
    if (cut) *cut = kept;
    size_t left = size_t(end - at), n = left < size_t(DIRLINESIZE) ? left : size_t(DIRLINESIZE);
    if (n == 0) {
      eof = true;
      return nullptr;
    }
    auto* lf = static_cast<char*>(std::memchr(at, '\n', n));
    // fewer than DIRLINESIZE bytes left and no LF: the file ended the line
    if (!lf && n < size_t(DIRLINESIZE)) eof = true;
    char* line = at;
    at += lf ? size_t(lf - at) + 1 : n;
    cut = at;
    kept = *cut;
    *cut = 0;
    return line;
  }

 private:
  // the most the lines of a full table take, the NUL behind the last and
  // the word read past it: the session's, made once
  static char* room() {
    std::unique_ptr<char[]>& b = libs().dirbuf;
    // not cleared: only what a read brings is looked at
    if (!b) b.reset(new char[OBJMAX * DIRLINESIZE + 8]);
    return b.get();
  }
  char* buf;
  char own[DIRLINESIZE + 1 + 7] = {};
  long pos;
  char *at = nullptr, *end = nullptr, *cut = nullptr;
  char kept = 0;
  bool direct = true, eof = false;
};

bool readentry(dirlines& lines, int at, uint16_t libno) {
  const char* line = lines.next();
  if (!line) return false;
  if (quickentry(line, obj[at])) {
    obj[at].file = libno;
    return true;
  }
  std::string f[DIRFIELDS];
  libfmt::dirvalues v;
  if (!libfmt::dirsplit(line, f) || libfmt::dirnumbers(f, v)) return false;
  struct obj& o = obj[at];
  std::memset(&o, 0, sizeof o);
  strcpyn(o.type, v.type.c_str(), OBJTYPESIZE);
  strcpyn(o.name, v.name.c_str(), OBJNAMESIZE);
  strcpyn(o.objname, v.objname.c_str(), OBJNAMESIZE);
  o.fpointer = int32_t(v.fpointer);
  o.len = uint16_t(v.len);
  o.s = uint16_t(v.s);
  o.symidx = uint16_t(v.symidx);
  strcpyn(o.date, v.date.c_str(), OBJTIMESIZE);
  strcpyn(o.time, v.time.c_str(), OBJTIMESIZE);
  o.file = libno;
  o.stat = 0;
  o.p = 0;
  o.usage = 0;
  return true;
}

// the '.' of the last component of a file name, or null: dots in folder names do not count
char* extension(char* name) {
  char* last = name;
  for (char* c = name; *c; c++)
    if (*c == '/' || *c == '\\') last = c + 1;
  return std::strchr(last, '.');
}

// the header's offsets fit the file (its size into *size): the directory
// starts behind the header and inside the file, the list area behind it and
// ends inside the file
bool fits(const libhead& h, std::FILE* f, long* size) {
  // a regular file's size without moving the stream
  *size = dos::dsize(f);
  if (*size < 0) {
    long at = std::ftell(f);
    if (std::fseek(f, 0, SEEK_END) != 0) return false;
    *size = std::ftell(f);
    std::fseek(f, at, SEEK_SET);
  }
  return libfmt::headfits(h, *size);
}

// give the table back its count from before the call
void untable(int first) {
  objalloc(first);
  objtruncate(first);
}

// the input stream given up after a refusal
int unopen() {
  std::fclose(libs().file);
  libs().file = nullptr;
  return 0;
}

// the library's file name into nm: filename, with ".krl" when its last
// component has no extension; 0 after a report when that does not fit. The
// name buffer's limit is the last component's: the folders before it only
// say where the file lies, and are never cut (a cut path is another file).
int libname(const char* filename, std::string& nm) {
  const char* leaf = leafname(filename);
  char last[LIBNAMESIZE];
  strcpyn(last, leaf, LIBNAMESIZE);
  nm.assign(filename, size_t(leaf - filename));
  nm += last;
  if (extension(last)) return 1;
  if (std::strlen(last) + 4 > LIBNAMESIZE - 1) {
    msg1("FREOPEN", "[loadnam]", nm.c_str());
    return 0;
  }
  nm += ".krl";
  return 1;
}


// the input stream opened on nm and its header read into h, checked against
// the file, whose size goes into *size; 0 after a report, with the stream
// closed
int openhead(const char* nm, libhead& h, long* size) {
  libs().file = dos::dfreopen(nm, "rb", libs().file);
  if (!libs().file) {
    msg1("FREOPEN", "[loadnam]", nm);
    return 0;
  }
  if (!readhead(h, libs().file)) return unopen();
  if (!fits(h, libs().file, size)) {
    msg1("BADHEAD", "[loadnam]", nm);
    return unopen();
  }
  return 1;
}

// the directory's h.numobj lines of a file of size bytes appended to the
// table as entries of library libno; 0 after a report, with the table as it
// was
int readdir(const char* nm, const libhead& h, long size, uint16_t libno) {
  int first = objl;
  if (h.numobj < 0 || first + h.numobj > OBJMAX) {
    msg1("REALLOC", "[loadnam]", "obj");
    return unopen();
  }
  if (!objalloc(first + h.numobj)) {
    msg1("REALLOC", "[loadnam]", "obj");
    return unopen();
  }
  int bad = 0;
  {
    dirlines lines(h.pobj, h.numobj, size);
    for (int k = first; k < objl && !bad; k++)
      if (!readentry(lines, k, libno)) bad = k - first + 1;
  }
  if (!bad) return 1;
  // a directory that is short or malformed registers nothing
  char line[16];
  std::snprintf(line, sizeof line, "%d", bad);
  msg2("BADDIR", "[loadnam]", nm, line);
  untable(first);
  return 0;
}

// nm registered as library libno, under its name with ".krl"; 0 after a
// report
int registerlib(const char* nm, uint16_t libno) {
  char** slots = static_cast<char**>(xgrow(libs().objf, uint16_t((libs().objfl + 2) * sizeof(char*))));
  if (!slots) {
    msg1("REALLOC", "[load,loadnam]", "objf");
    return 0;
  }
  libs().objf = slots;
  int16_t err = 0;
  char* copy = static_cast<char*>(emalloc(uint16_t(std::strlen(nm) + 5), &err, "[loadnam]"));
  if (!copy) return 0;
  std::strcpy(copy, nm);
  std::strcpy(extension(copy), ".krl");
  libs().objfl = int16_t(libno);
  libs().objf[libs().objfl] = copy;
  return 1;
}

}  // namespace

int loadnam(const char* filename) {
  std::string nm;
  libhead h;
  long size;
  libs().opened.clear();
  if (!libname(filename, nm) || !openhead(nm.c_str(), h, &size)) return 0;
  int first = objl;
  uint16_t libno = uint16_t(libs().objfl + 1);
  if (!readdir(nm.c_str(), h, size, libno)) return 0;
  if (!registerlib(nm.c_str(), libno)) {
    untable(first);
    return 0;
  }
  sortobj();
  libs().opened = nm;
  return 1;
}

int loadpath(const char* path) {
  if (!loadnam(path)) return 0;
  const std::string nm = libs().opened;
  if (!std::strchr(leafname(nm.c_str()), '.') || nm == libs().objf[libs().objfl]) return 1;
  int16_t err = 0;
  char* copy = static_cast<char*>(emalloc(uint16_t(nm.size() + 1), &err, "[loadpath]"));
  if (!copy) {
    unloadlib(libs().objfl);
    return 0;
  }
  std::strcpy(copy, nm.c_str());
  _xfree(libs().objf[libs().objfl]);
  libs().objf[libs().objfl] = copy;
  return 1;
}

}  // namespace krel
