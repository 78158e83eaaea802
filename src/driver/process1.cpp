// The deletion and retention pass over the entries of the existing library.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "driver/options.h"
#include "driver/run.h"
#include "driver/strict.h"
#include "entries/obj.h"
#include "format/member.h"
#include "library/release.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "convert/kern.h"
#include "support/clib.h"

namespace krel {

namespace {

bool codeorsta(int j) { return libfmt::ismember(obj[j].type); }
bool belongs(int j, const char* name) { return libfmt::ownedby(obj[j].type, obj[j].objname, name); }
// The code and statics entries of every module, found in one pass over the
// table when process1 starts (the table is neither sorted nor grown during
// the pass): their indices ordered by module name, then by index.

// the module names as keys (textkeyof orders them as strcmp orders the names)

void indexentries() {
  run().pass1.nbyname = 0;
  for (int j = 0; j < objl && j < OBJMAX; j++)
    if (codeorsta(j)) {
      run().pass1.of[j] = textkeyof(obj[j].objname);
      run().pass1.byname[run().pass1.nbyname++] = int16_t(j);
    }
  std::stable_sort(run().pass1.byname, run().pass1.byname + run().pass1.nbyname, [](int16_t a, int16_t b) { return run().pass1.of[a] < run().pass1.of[b]; });
  for (int k = 0; k < run().pass1.nbyname; k++) run().pass1.modkeys[k] = run().pass1.of[run().pass1.byname[k]];
  run().pass1.indexed = true;
}

// the indexed entries of module name: [*first, *last)
void entryrange(const char* name, const int16_t** first, const int16_t** last) {
  textkey k = textkeyof(name);
  auto range = std::equal_range(run().pass1.modkeys, run().pass1.modkeys + run().pass1.nbyname, k);
  *first = run().pass1.byname + (range.first - run().pass1.modkeys);
  *last = run().pass1.byname + (range.second - run().pass1.modkeys);
}

// the object whose code and statics entries are already written: copies of
// one "obj" entry follow each other in the sorted table, and only the first
// retained one takes them along

// the response text with every item cut to its last component: an item's
// folders only say where its file lies, the module is named by the rest

// the next blank-separated item of a response text, t moved behind it; ""
// at the end of the text
std::string nextitem(const char** t) {
  while (**t == ' ') ++*t;
  const char* end = std::strchr(*t, ' ');
  std::string item(*t, end ? size_t(end - *t) : std::strlen(*t));
  *t += item.size();
  return item;
}

void makekeys() {
  run().pass1.keys.assign(1, ' ');
  for (const char* t = run().inl; *t;)
    if (std::string item = nextitem(&t); !item.empty()) run().pass1.keys += leafname(item.c_str()) + std::string(" ");
  run().pass1.haskeys = true;
}

const char* listed() { return run().pass1.haskeys ? run().pass1.keys.c_str() : run().inl; }

// a deletion item that names no module of the library deletes nothing: a
// loss of what the user meant to do
void unmatched() {
  // what is lost counts only where it is said
  if (!run().opts.strict) return;
  std::set<std::string> modules;
  for (int i = 0; i < objl; i++) {
    if (codeorsta(i)) continue;
    char fname[OBJNAMESIZE + OBJTYPESIZE + 2];
    std::snprintf(fname, sizeof fname, "%s.%s", obj[i].name, obj[i].type);
    modules.insert(fname);
  }
  for (const char* t = run().pass1.keys.c_str(); *t;)
    if (std::string item = nextitem(&t); !item.empty() && !modules.count(item))
      strictlost(item.c_str(), "deleted nothing: the library holds no such module");
}

// "name.type" of entry i into out (OBJNAMESIZE + OBJTYPESIZE + 1 bytes)
size_t dotname(char* out, int i) {
  size_t n = strnlen(obj[i].name, OBJNAMESIZE - 1), t = strnlen(obj[i].type, OBJTYPESIZE - 1);
  std::memcpy(out, obj[i].name, n);
  out[n] = '.';
  std::memcpy(out + n + 1, obj[i].type, t);
  out[n + 1 + t] = 0;
  return n + 1 + t;
}

bool inresponse(int i) {
  run().tokn[0] = ' ';
  size_t n = dotname(run().tokn + 1, i);
  run().tokn[n + 1] = ' ';
  run().tokn[n + 2] = 0;
  return std::strstr(listed(), run().tokn) != nullptr;
}
// " name.type " of entry i among the response text's items: the entry is
// deleted or replaced; decided once per entry while the index holds
bool isnamed(int i) { return run().pass1.indexed && i < OBJMAX ? run().pass1.named[i] : inresponse(i); }

// The entries the pass will write, in the order it writes them (an entry
// whose save fails is followed by fewer): the library is read in that
// order, whatever order its file holds them in.
void planwrites() {
  int n = 0;
  char last[OBJNAMESIZE] = "";
  for (int i = 0; i < objl && i < OBJMAX; i++) {
    if (codeorsta(i)) continue;
    run().pass1.named[i] = inresponse(i);
    if (run().pass1.named[i]) continue;
    run().pass1.planned[n++] = int16_t(i);
    if (!istype(i, "obj") || std::strcmp(last, obj[i].name) == 0) continue;
    std::memcpy(last, obj[i].name, sizeof last);
    const int16_t *first, *end;
    entryrange(obj[i].name, &first, &end);
    run().pass1.rangefrom[i] = first;
    run().pass1.rangeto[i] = end;
    while (first < end && n < OBJMAX) run().pass1.planned[n++] = *first++;
  }
  readplan(run().pass1.planned, n);
}

}  // namespace

void process1() {
  // numobj counts the lines written, not the entries read: orphaned code
  // entries and failed saves leave no line
  run().objtot = 0;
  run().pass1.written[0] = 0;
  makekeys();
  indexentries();
  std::fill(run().pass1.rangefrom, run().pass1.rangefrom + OBJMAX, nullptr);
  planwrites();
  // nothing of this pass lends data; only entries that already borrow count
  bool borrows = false;
  for (int j = 0; j < objl && !borrows; j++) borrows = obj[j].stat & OBJ_BORROWS;
  noborrowers(!borrows);
  indexowners(true);
  copyretained(true);
  for (int i = 0; i < objl; i++)
    if (!codeorsta(i)) process1d(i);
  copyretained(false);
  strictorphans();
  if (run().del) unmatched();
  noborrowers(false);
  indexowners(false);
  readplan(nullptr, 0);
  run().pass1.indexed = false;
  objtruncate(0);
}


void process1d(int i) {
  char fname[OBJNAMESIZE + OBJTYPESIZE + 2], name[OBJNAMESIZE];
  size_t n = dotname(fname, i);
  std::memcpy(name, obj[i].name, sizeof name);
  // "\n   %12s " and what becomes of the entry, by hand and in one write:
  // one line per entry of the library
  const bool onlist = isnamed(i);
  const char* what = onlist ? (run().del ? "deleted" : "will be replaced  ") : "retained ";
  char line[4 + 12 + sizeof fname + 1 + sizeof "will be replaced  "] = "\n   ";
  size_t at = 4;
  for (size_t pad = n < 12 ? 12 - n : 0; pad; pad--) line[at++] = ' ';
  std::memcpy(line + at, fname, n);
  at += n;
  line[at++] = ' ';
  size_t w = std::strlen(what);
  std::memcpy(line + at, what, w);
  std::fwrite(line, 1, at + w, stdout);
  if (onlist) return;
  bool top = istype(i, "obj");
  int ok = saveline(i);
  mbuf(OP_RELEASE, i);
  if (!ok) {
    strictlost(fname, "not retained");
    return;
  }
  // copies of one module that the library already held are kept as they
  // were: the run-time side starts the first, and nothing is lost
  if (top && std::strcmp(run().pass1.written, name) != 0) strictmodule(name, fname);
  // code and statics belong to the "obj" entry of their name only
  if (!top || std::strcmp(run().pass1.written, name) == 0) {
    std::fputs("ok", stdout);
    return;
  }
  std::memcpy(run().pass1.written, name, sizeof run().pass1.written);
  const int16_t *next = nullptr, *last = nullptr;
  if (run().pass1.indexed && i < OBJMAX && run().pass1.rangefrom[i]) {
    next = run().pass1.rangefrom[i];
    last = run().pass1.rangeto[i];
  } else if (run().pass1.indexed) {
    entryrange(name, &next, &last);
  }
  for (int j = 0; ok && j < objl; j++) {
    if (run().pass1.indexed) {
      // the module's entries in table order, straight from the index
      if (next == last) break;
      j = *next++;
    } else if (!belongs(j, name)) {
      continue;
    }
    ok = saveline(j);
    release(j);
  }
  if (!ok) strictlost(fname, "not wholly retained");
  if (ok) std::fputs("ok", stdout);
}

}  // namespace krel
