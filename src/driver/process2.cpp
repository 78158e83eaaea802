// The addition pass: every item of the response text is converted, scanned
// for its procedures, and written with its entries into the new library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert/kern.h"
#include "convert/parseobj.h"
#include "driver/files.h"
#include "driver/run.h"
#include "driver/strict.h"
#include "entries/mtobj.h"
#include "entries/obj.h"
#include "library/release.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "pcode/pfnames.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

namespace {

constexpr int ITEMNAME = 11;
constexpr int ITEMEXT = 3;

// a library holds at most OBJMAX directory lines: the object's lines must fit
// before the first of them is written
int room(const char* name, int lines) {
  if (run().objtot + lines <= OBJMAX) return 1;
  char limit[8];
  std::snprintf(limit, sizeof limit, "%d", OBJMAX);
  msg2("TOOMANY", "[scan]", name, limit);
  return 0;
}

// the groups of four tokens of a procedure list
int groups(const char* list) {
  int tokens = 0;
  for (const char* c = list; *c;) {
    while (*c == ' ') c++;
    if (!*c) break;
    tokens++;
    while (*c && *c != ' ') c++;
  }
  return tokens / 4;
}

// an object outside the scan list is written whole: its "obj" entry and the
// conversion's "cod" entry
int savewhole(int i) {
  objid mod = objidof(i);
  char name[OBJNAMESIZE];
  std::memcpy(name, obj[i].name, sizeof name);
  if (!room(name, 2) || !saveline(i)) return 0;
  int j = objindex("cod", name);
  if (j < 0 || !saveline(j)) return 0;
  i = objfind(mod);
  return i >= 0 && mbuf(OP_RELEASE, i);
}

// the procedure list of one scan: given back however the scan ends
struct pflist {
  char* text = static_cast<char*>(rmalloc(PFLISTSIZE));
  pflist() = default;
  pflist(const pflist&) = delete;
  pflist& operator=(const pflist&) = delete;
  ~pflist() {
    if (text) efree(text, "krel", "list");
  }
};

// module i saved, then an entry per code block of its list, each pointed
// into the module's buffer and saved (making entries sorts the table: the
// module is held by its id). 1 when all is saved; 0 otherwise, with *relmod
// set when the module's block is to be given back as well.
int savepieces(int i, bool* relmod) {
  *relmod = false;
  pflist list;
  if (!list.text) {
    msg0("MALLOC", "[scan]");
    return 0;
  }
  if (!obj[i].p) loadobjt(i);
  if (!obj[i].p) return 0;
  objid mod = objidof(i);
  char mname[OBJNAMESIZE];
  std::memcpy(mname, obj[i].name, sizeof mname);
  dos::farptr image = objdata(i);
  if (!get_pfnames(image, list.text, PFLISTSIZE)) return 0;
  upper(list.text);
  std::snprintf(run().tokn, sizeof run().tokn, "%s", obj[i].name);
  if (!room(mname, 1 + groups(list.text)) || !saveline(i)) return 0;
  char* at = list.text;
  for (pfgroup g; pfnext(&at, &g);) {
    const char* pname = g.name;
    bool statics = std::strcmp(pname, "STATICS$") == 0;
    const char* type = statics ? "sta" : "cod";
    char ename[OBJNAMESIZE];
    strcpyn(ename, statics ? mname : pname, OBJNAMESIZE);
    int j = objmake(type, ename);
    i = objfind(mod);
    if (j < 0 || i < 0) {
      msg0("Error creating cod entry", "[scan]");
      *relmod = true;
      return 0;
    }
    objstat(OBJ_UPDATED, j);
    strcpyn(obj[j].objname, mname, OBJNAMESIZE);
    obj[j].symidx = uint16_t(std::atoi(g.num));
    obj[j].p = dos::fpadd(image, uint16_t(std::atoi(g.off)));
    obj[j].stat |= OBJ_BORROWS;
    obj[j].len = uint16_t(std::atoi(g.len));
    if (!saveline(j)) return 0;
  }
  return 1;
}

}  // namespace

void process2() {
  char* t = run().inl;
  char name[OBJNAMESIZE], ext[OBJNAMESIZE], fname[OBJ2LIBNAME];
  while (*t == ' ') t++;
  while (*t) {
    // an item's folders say where its file lies; the module is named by the
    // rest, which follows the syntax of an item without folders
    const char* folder = t;
    const char* itemend = std::strchr(t, ' ');
    std::string item(t, itemend ? size_t(itemend - t) : std::strlen(t));
    t += leafname(item.c_str()) - item.c_str();
    int nfolder = int(t - folder);
    int n = 0;
    while (*t && *t != '.' && *t != ' ' && n < ITEMNAME) name[n++] = *t++;
    name[n] = 0;
    if (*t == '.') {
      t++;
      n = 0;
      while (*t && *t != ' ' && n < ITEMEXT) ext[n++] = *t++;
      ext[n] = 0;
    } else if (*t == ' ' || !*t) {
      std::strcpy(ext, "obj");
    } else {
      // the name is longer than an entry name can be: the item is skipped
      std::printf("Name too long,chech input file\n");
      strictlost(name, "skipped: name too long");
      while (*t && *t != ' ') t++;
      while (*t == ' ') t++;
      continue;
    }
    while (*t == ' ') t++;
    int flen = std::snprintf(fname, sizeof fname, "%.*s%s.%s", nfolder, folder, name, ext);
    int ok = 0;
    if (flen >= int(sizeof fname)) {
      // the whole name must reach the reader, or another file would be read
      msg1("NAMETOOLONG", "[process2]", fname);
    } else if (!*name) {
      // an entry without a name would write a line with an empty field
      msg1("NONAME", "[process2]", fname);
    } else if (obj2lib(fname)) {
      // only an "obj" entry makes an item: other types are converted but not saved
      int i = std::strcmp(ext, "obj") == 0 ? objindex(ext, name) : -1;
      ok = i >= 0 && scan(i);
      if (!ok) {
        // a failed item keeps its entries but gives its module's block back
        int m = objindex("obj", name);
        if (m >= 0 && obj[m].p) mbuf(OP_RELEASE, m);
      }
    } else if (cv().firstrec >= 0 && cv().firstrec != THEADR && cv().firstrec != LHEADR) {
      // the reader's message names what stopped it; this names what the file is
      char why[48];
      std::snprintf(why, sizeof why, "not an object module (first record 0x%02X)", unsigned(cv().firstrec));
      sysfail((std::string(folder, size_t(nfolder)) + name + ".obj").c_str(), why);
    }
    if (ok) {
      if (cv().symbidx == 0) strictlost(fname, "holds no p-code: it has no SYMBOLS segment");
      strictmodule(name, fname);
      objtruncate(0);
      std::printf("\n   %12s new ok", fname);
    } else {
      std::printf("\n   %s Not saved", fname);
      strictlost(fname, "not saved");
    }
  }
}

int scan(int i) {
  if (!istype(i, "obj")) return 1;
  std::snprintf(run().tokn, sizeof run().tokn, " %s.%s ", obj[i].name, obj[i].type);
  if (run().scal && !std::strstr(run().scal, run().tokn)) return savewhole(i);
  objid mod = objidof(i);
  bool relmod;
  int ok = savepieces(i, &relmod);
  if (ok || relmod) {
    i = objfind(mod);
    if (i >= 0 && mbuf(OP_RELEASE, i) && ok) return 1;
  }
  return 0;
}

}  // namespace krel
