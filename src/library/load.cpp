#include "library/load.h"
#include "library/unload.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "entries/obj.h"
#include "library/mtbuf.h"
#include "library/release.h"
#include "library/verify.h"
#include "platform/files.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

libhead header;
std::FILE* file;
std::FILE* outfile;
std::FILE* nam;
std::FILE* lst;
char** objf;
int16_t objfl;
char* objlst;
int16_t lenlst;

void library_reset() {
  for (int k = 1; objf && k <= objfl; k++) _xfree(objf[k]);
  _xfree(objf);
  _xfree(objlst);
  // closed through the reopen, which forgets what was read from it
  file = dos::dfreopen(nullptr, "rb", file);
  outfile = nam = lst = nullptr;
  header = {};
  objf = nullptr;
  objfl = 0;
  objlst = nullptr;
  lenlst = 0;
  mtbuf_reset();
  verify_reset();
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
// the general reader, which also says what is wrong.
bool quickentry(const char* line, struct obj& o) {
  const char* f[DIRFIELDS];
  size_t n[DIRFIELDS];
  const char* c = line;
  auto end = [](char x) { return !x || x == '\r' || x == '\n'; };
  for (int k = 0; k < DIRFIELDS; k++) {
    while (*c == ' ') c++;
    if (end(*c)) return false;
    f[k] = c;
    while (!end(*c) && (k == DIRFIELDS - 1 || *c != ' ')) c++;
    if (k < DIRFIELDS - 1 && *c != ' ') return false;
    n[k] = size_t(c - f[k]);
  }
  if (n[0] > DIRTYPEWIDTH || n[1] > DIRNAMEWIDTH || n[2] > DIRNAMEWIDTH || n[7] > DIRTIMEWIDTH ||
      n[8] > DIRTIMEWIDTH)
    return false;
  long v[4];
  const long lo[4] = {0, 0, INT16_MIN, INT16_MIN}, hi[4] = {INT32_MAX, UINT16_MAX, UINT16_MAX, UINT16_MAX};
  for (int k = 0; k < 4; k++) {
    const char* d = f[3 + k];
    size_t len = n[3 + k];
    bool minus = k >= 2 && *d == '-';
    if (minus) d++, len--;
    if (len == 0 || len > 10) return false;
    long long x = 0;
    for (size_t q = 0; q < len; q++) {
      if (d[q] < '0' || d[q] > '9') return false;
      x = x * 10 + (d[q] - '0');
    }
    if (minus) x = -x;
    if (x < lo[k] || x > hi[k]) return false;
    v[k] = long(x);
  }
  std::memset(&o, 0, sizeof o);
  std::memcpy(o.type, f[0], n[0]);
  std::memcpy(o.name, f[1], n[1]);
  std::memcpy(o.objname, f[2], n[2]);
  std::memcpy(o.date, f[7], n[7]);
  std::memcpy(o.time, f[8], n[8]);
  o.fpointer = int32_t(v[0]);
  o.len = uint16_t(v[1]);
  o.s = uint16_t(v[2]);
  o.symidx = uint16_t(v[3]);
  return true;
}

bool readentry(int at, uint16_t libno) {
  char line[DIRLINESIZE + 1];
  if (!std::fgets(line, sizeof line, file)) return false;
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

// the header's offsets fit the file: the directory starts behind the header
// and inside the file, the list area behind it and ends inside the file
bool fits(const libhead& h, std::FILE* f) {
  long at = std::ftell(f);
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long size = std::ftell(f);
  std::fseek(f, at, SEEK_SET);
  return libfmt::headfits(h, size);
}

// give the table back its count from before the call
void untable(int first) {
  objalloc(first);
  objtruncate(first);
}

// the input stream given up after a refusal
int unopen() {
  std::fclose(file);
  file = nullptr;
  return 0;
}

// the library's file name into nm: filename, with ".krl" when it has no
// extension; 0 after a report when that does not fit
int libname(const char* filename, char* nm) {
  strcpyn(nm, filename, LIBNAMESIZE);
  if (extension(nm)) return 1;
  if (std::strlen(nm) + 4 > LIBNAMESIZE - 1) {
    msg1("FREOPEN", "[loadnam]", nm);
    return 0;
  }
  std::strcat(nm, ".krl");
  return 1;
}

// the input stream opened on nm and its header read into h, checked against
// the file; 0 after a report, with the stream closed
int openhead(const char* nm, libhead& h) {
  file = dos::dfreopen(nm, "rb", file);
  if (!file) {
    msg1("FREOPEN", "[loadnam]", nm);
    return 0;
  }
  if (!readhead(h, file)) return unopen();
  if (!fits(h, file)) {
    msg1("BADHEAD", "[loadnam]", nm);
    return unopen();
  }
  return 1;
}

// the directory's h.numobj lines appended to the table as entries of
// library libno; 0 after a report, with the table as it was
int readdir(const char* nm, const libhead& h, uint16_t libno) {
  int first = objl;
  if (h.numobj < 0 || first + h.numobj > OBJMAX) {
    msg1("REALLOC", "[loadnam]", "obj");
    return unopen();
  }
  if (!objalloc(first + h.numobj)) {
    msg1("REALLOC", "[loadnam]", "obj");
    return unopen();
  }
  std::fseek(file, h.pobj, SEEK_SET);
  for (int k = first; k < objl; k++) {
    if (!readentry(k, libno)) {
      // a directory that is short or malformed registers nothing
      char line[16];
      std::snprintf(line, sizeof line, "%d", k - first + 1);
      msg2("BADDIR", "[loadnam]", nm, line);
      untable(first);
      return 0;
    }
  }
  return 1;
}

// nm registered as library libno, under its name with ".krl"; 0 after a
// report
int registerlib(const char* nm, uint16_t libno) {
  char** slots = static_cast<char**>(xgrow(objf, uint16_t((objfl + 2) * sizeof(char*))));
  if (!slots) {
    msg1("REALLOC", "[load,loadnam]", "objf");
    return 0;
  }
  objf = slots;
  int16_t err = 0;
  char* copy = static_cast<char*>(emalloc(uint16_t(std::strlen(nm) + 5), &err, "[loadnam]"));
  if (!copy) return 0;
  std::strcpy(copy, nm);
  std::strcpy(extension(copy), ".krl");
  objfl = int16_t(libno);
  objf[objfl] = copy;
  return 1;
}

}  // namespace

int loadnam(const char* filename) {
  char nm[LIBNAMESIZE];
  libhead h;
  if (!libname(filename, nm) || !openhead(nm, h)) return 0;
  int first = objl;
  uint16_t libno = uint16_t(objfl + 1);
  if (!readdir(nm, h, libno)) return 0;
  if (!registerlib(nm, libno)) {
    untable(first);
    return 0;
  }
  sortobj();
  return 1;
}

int loadpath(const char* path) {
  if (!loadnam(path)) return 0;
  char nm[LIBNAMESIZE];
  strcpyn(nm, path, LIBNAMESIZE);
  if (!extension(nm) || std::strcmp(nm, objf[objfl]) == 0) return 1;
  int16_t err = 0;
  char* copy = static_cast<char*>(emalloc(uint16_t(std::strlen(nm) + 1), &err, "[loadpath]"));
  if (!copy) {
    unloadlib(objfl);
    return 0;
  }
  std::strcpy(copy, nm);
  _xfree(objf[objfl]);
  objf[objfl] = copy;
  return 1;
}

}  // namespace krel
