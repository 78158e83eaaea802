#include "library/load.h"
#include "library/unload.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/files.h"
#include "entries/obj.h"
#include "library/mtbuf.h"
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
  auto w16 = [&](int at, int16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(uint16_t(v) >> 8);
  };
  auto w32 = [&](int at, int32_t v) {
    for (int k = 0; k < 4; k++) b[at + k] = uint8_t(uint32_t(v) >> (8 * k));
  };
  w16(0, h.version);
  w16(2, h.numobj);
  w32(4, h.pobj);
  w16(8, h.lenlst);
  w32(10, h.plst);
  w32(14, h.r1);
  w32(18, h.r2);
  w32(22, h.r3);
  for (uint8_t c : b) std::fputc(c, f);
}

void readhead(libhead& h, std::FILE* f) {
  uint8_t b[LIBHEADSIZE] = {};
  // no end-of-file test: a short file reads as 0xFF bytes and fails the version
  for (uint8_t& c : b) c = uint8_t(std::fgetc(f));
  auto r16 = [&](int at) { return int16_t(b[at] | (b[at + 1] << 8)); };
  auto r32 = [&](int at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) v |= uint32_t(b[at + k]) << (8 * k);
    return int32_t(v);
  };
  h.version = r16(0);
  h.numobj = r16(2);
  h.pobj = r32(4);
  h.lenlst = r16(8);
  h.plst = r32(10);
  h.r1 = r32(14);
  h.r2 = r32(18);
  h.r3 = r32(22);
  if (h.version != LIBVERSION) {
    msg0("BADLIB", "[readhead]");
    std::fflush(stdout);
    quit(1);
  }
}

namespace {

// the fields of one directory line; 0 when it has fewer than nine fields
int splitline(char* line, char* field[9]) {
  char* c = line;
  for (int k = 0; k < 9; k++) {
    while (*c == ' ') c++;
    if (!*c || *c == '\r' || *c == '\n') return 0;
    field[k] = c;
    if (k < 8) {
      while (*c && *c != ' ' && *c != '\r' && *c != '\n') c++;
      if (*c != ' ') return 0;  // the line ends before the ninth field
      *c++ = 0;
    } else {
      while (*c && *c != '\r' && *c != '\n') c++;
      *c = 0;
    }
  }
  return 1;
}

// a field of digits only, with a leading '-' where signed, within lo..hi
bool number(const char* t, bool sign, long lo, long hi, long* v) {
  const char* d = (sign && *t == '-') ? t + 1 : t;
  size_t n = std::strlen(d);
  if (n == 0 || n > 10) return false;
  for (const char* c = d; *c; c++)
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  long long x = std::strtoll(t, nullptr, 10);
  if (x < lo || x > hi) return false;
  *v = long(x);
  return true;
}

bool readentry(int at, uint16_t libno) {
  char line[DIRLINESIZE + 1];
  if (!std::fgets(line, sizeof line, file)) return false;
  char* f[9];
  if (!splitline(line, f)) return false;
  long fp, len, s, sym;
  // offsets and lengths are unsigned; s and symidx are written as signed 16-bit values
  if (!number(f[3], false, 0, INT32_MAX, &fp) || !number(f[4], false, 0, UINT16_MAX, &len) ||
      !number(f[5], true, INT16_MIN, UINT16_MAX, &s) || !number(f[6], true, INT16_MIN, UINT16_MAX, &sym))
    return false;
  struct obj& o = obj[at];
  std::memset(&o, 0, sizeof o);
  strcpyn(o.type, f[0], OBJTYPESIZE);
  strcpyn(o.name, f[1], OBJNAMESIZE);
  strcpyn(o.objname, f[2], OBJNAMESIZE);
  o.fpointer = int32_t(fp);
  o.len = uint16_t(len);
  o.s = uint16_t(s);
  o.symidx = uint16_t(sym);
  strcpyn(o.date, f[7], OBJTIMESIZE);
  strcpyn(o.time, f[8], OBJTIMESIZE);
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
  long lst = long(uint16_t(h.lenlst));
  return h.pobj >= LIBHEADSIZE && h.pobj <= size && h.plst >= h.pobj && h.plst <= size &&
         h.plst + lst <= size;
}

// give the table back its count from before the call
void untable(int first) {
  if (struct obj* b = objalloc(first)) obj = b;
  objl = int16_t(first);
}

}  // namespace

int loadnam(const char* filename) {
  char nm[LIBNAMESIZE];
  strcpyn(nm, filename, LIBNAMESIZE);
  if (!extension(nm)) {
    if (std::strlen(nm) + 4 > LIBNAMESIZE - 1) {
      msg1("FREOPEN", "[loadnam]", nm);
      return 0;
    }
    std::strcat(nm, ".krl");
  }
  file = dos::dfreopen(nm, "rb", file);
  if (!file) {
    msg1("FREOPEN", "[loadnam]", nm);
    return 0;
  }
  libhead h;
  readhead(h, file);
  if (!fits(h, file)) {
    msg1("BADHEAD", "[loadnam]", nm);
    std::fclose(file);
    file = nullptr;
    return 0;
  }
  int first = objl;
  if (h.numobj < 0 || first + h.numobj > OBJMAX) {
    msg1("REALLOC", "[loadnam]", "obj");
    std::fclose(file);
    file = nullptr;
    return 0;
  }
  struct obj* grown = objalloc(first + h.numobj);
  if (!grown) {
    msg1("REALLOC", "[loadnam]", "obj");
    std::fclose(file);
    file = nullptr;
    return 0;
  }
  obj = grown;
  uint16_t libno = uint16_t(objfl + 1);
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
  char** slots = static_cast<char**>(xgrow(objf, uint16_t((objfl + 2) * sizeof(char*))));
  if (!slots) {
    msg1("REALLOC", "[load,loadnam]", "objf");
    untable(first);
    return 0;
  }
  objf = slots;
  int16_t err = 0;
  char* copy = static_cast<char*>(emalloc(uint16_t(std::strlen(nm) + 5), &err, "[loadnam]"));
  if (!copy) {
    untable(first);
    return 0;
  }
  std::strcpy(copy, nm);
  std::strcpy(extension(copy), ".krl");
  objfl = int16_t(libno);
  objf[objfl] = copy;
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
