#include "runtime/linkcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "entries/obj.h"
#include "host/track.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/unload.h"
#include "runtime/linkentry.h"
#include "runtime/linkhost.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

constexpr char TAG[] = "[link]";
constexpr int LOADEDSIZE = 200;  // the text of what one link loaded

// An entry as one link saw it loaded: by type, name and data block.
struct seen {
  char type[OBJTYPESIZE];
  char name[OBJNAMESIZE];
  dos::farptr p;
  uint16_t len;
};

// a module by name and library, as the table names it whatever its place
struct modkey {
  uint16_t file;
  char name[OBJNAMESIZE];
  bool operator<(const modkey& o) const {
    return file != o.file ? file < o.file : std::strncmp(name, o.name, sizeof name) < 0;
  }
};

// The "obj" entries that may hold data: all that held it when last looked
// for, and every one loaded since (a check loads only inside its calls,
// where it watches the loads). By index, so looked for again once the
// table moves; a link loads and releases, it does not sort.
struct modules {
  std::vector<int> maybe;
  std::vector<char> in;  // by index: in maybe
  uint32_t moves = 0;
  bool known = false;
  bool holds() const { return known && moves == objmoves(); }
  void look() {
    const table& t = tab();
    maybe.clear();
    in.assign(size_t(t.objl > 0 ? t.objl : 0), 0);
    for (int k = 0; k < t.objl; k++)
      if (t.obj[k].p && istype(k, "obj")) {
        maybe.push_back(k);
        in[size_t(k)] = 1;
      }
    moves = objmoves();
    known = true;
  }
  void loaded(int k) {
    if (!holds() || size_t(k) >= in.size() || in[size_t(k)] || !istype(k, "obj")) return;
    maybe.push_back(k);
    in[size_t(k)] = 1;
  }
};

struct watch {
  std::vector<seen> loaded;
  modules mods;
  std::vector<modkey> inuse;  // the modules started when the last link ended, sorted
  bool known;                 // inuse holds since then: nothing ran between
};

bool known(const std::vector<seen>& v, int k, bool samedata) {
  return std::any_of(v.begin(), v.end(), [&](const seen& s) {
    return (!samedata || s.p == obj[k].p) && std::strncmp(s.type, obj[k].type, OBJTYPESIZE) == 0 &&
           std::strncmp(s.name, obj[k].name, OBJNAMESIZE) == 0;
  });
}

seen of(int k) {
  seen s{};
  std::memcpy(s.type, obj[k].type, sizeof s.type);
  std::memcpy(s.name, obj[k].name, sizeof s.name);
  s.p = obj[k].p;
  s.len = obj[k].len;
  return s;
}

// At every load of a link: what came into memory (a statics entry is loaded
// and released again inside the start), each entry once.
void onload(watch& w, int k) {
  if (!known(w.loaded, k, false)) w.loaded.push_back(of(k));
  w.mods.loaded(k);
}

// the modules in use (started), by name and library, sorted
std::vector<modkey> startedmods(modules& mods) {
  if (!mods.holds()) mods.look();
  std::vector<modkey> u;
  const table& t = tab();
  // those without data now drop out until loaded again
  size_t kept = 0;
  for (int k : mods.maybe) {
    const struct obj& o = t.obj[k];
    if (!o.p) {
      mods.in[size_t(k)] = 0;
      continue;
    }
    mods.maybe[kept++] = k;
    if (!o.usage) continue;
    modkey m{o.file, {}};
    std::memcpy(m.name, o.name, sizeof m.name);
    u.push_back(m);
  }
  mods.maybe.resize(kept);
  std::sort(u.begin(), u.end());
  return u;
}

// names as one text, cut where a line would grow past reading
std::string joined(const std::vector<std::string>& v) {
  std::string t;
  for (size_t k = 0; k < v.size(); k++) {
    if (t.size() > LOADEDSIZE) {
      t += ", and " + std::to_string(v.size() - k) + " more";
      break;
    }
    t += (k ? ", " : "") + v[k];
  }
  return t;
}

// the module first, then code, then statics
int rank(const seen& s) { return s.type[0] == 'o' ? 0 : s.type[0] == 'c' ? 1 : 2; }

void byrank(watch& w) {
  std::stable_sort(w.loaded.begin(), w.loaded.end(), [](const seen& a, const seen& b) { return rank(a) < rank(b); });
}

// what one link loaded, ranked, as the line's text
void loadedtext(const watch& w, char* t, size_t n) {
  t[0] = 0;
  size_t at = 0;
  for (const seen& s : w.loaded) {
    // "type name N bytes", put together here: a line of a check holds a few
    char piece[2 + OBJTYPESIZE + OBJNAMESIZE + 16];
    size_t k = 0;
    auto add = [&](const char* x, size_t m) {
      std::memcpy(piece + k, x, m);
      k += m;
    };
    if (at) add(", ", 2);
    add(s.type, strnlen(s.type, sizeof s.type));
    add(" ", 1);
    add(s.name, strnlen(s.name, sizeof s.name));
    char digits[8];
    size_t nd = 0;
    for (unsigned v = s.len; nd == 0 || v; v /= 10) digits[nd++] = char('0' + v % 10);
    piece[k++] = ' ';
    while (nd) piece[k++] = digits[--nd];
    add(" bytes", 6);
    // as a cut print leaves it: what fits, ended
    size_t fits = std::min(k, n - at - 1);
    std::memcpy(t + at, piece, fits);
    t[at + fits] = 0;
    if (k >= n - at) break;
    at += k;
  }
  if (!at) std::snprintf(t, n, "nothing loaded");
}

struct linkone {
  watch* w;
  const std::string* name;
  bool linked;
  int started;
  int32_t need;
  std::vector<std::string> released;
};

// the first call of one procedure, through the hooks
void firstcall(void* arg) {
  linkone& l = *static_cast<linkone*>(arg);
  const std::string& n = *l.name;
  watch& w = *l.w;
  w.loaded.clear();
  std::vector<modkey> use = w.known ? std::move(w.inuse) : startedmods(w.mods);
  linkwatch();
  setloadwatch([&w](int k) {
    onload(w, k);
    blockloaded(k);
  });
  linkhost::call(n);
  setloadwatch(nullptr);
  l.need = linkwatched().need;
  l.released = linkwatched().released;
  int i = objindex("cod", linkhost::lowered(n).c_str());
  l.linked = linkhost::codeof(linkhost::sym(n)) && i >= 0 && obj[i].usage;
  // a module started by this link: in use now, not before
  l.started = 0;
  w.inuse = startedmods(w.mods);
  w.known = true;
  for (const modkey& m : w.inuse)
    if (!std::binary_search(use.begin(), use.end(), m)) l.started++;
}

void unload(void* ok) {
  *static_cast<bool*>(ok) = libs().objfl >= 1 && unloadlib(1) != 0;
}

}  // namespace

bool linkguard(const char* what, void (*f)(void*), void* arg) {
  {
    dos::faultguard guard;
    f(arg);
  }
  return !sayfault(TAG, what);
}

bool linkprepare() {
  dos::setchecked(true);
  return linkhost::attach();
}

std::vector<std::string> linkdefault() {
  std::vector<std::string> v;
  // the names taken, as the records hold them: nothing changes the table here
  std::unordered_set<std::string_view> have;
  have.reserve(size_t(objl > 0 ? objl : 0));
  auto add = [&](const char* n) {
    if (have.insert(n).second) v.push_back(n);
  };
  // the modules that have procedure entries, sorted
  std::vector<modkey> withprocs;
  for (int k = 0; k < objl; k++)
    if (istype(k, "cod") && obj[k].symidx) {
      modkey m{obj[k].file, {}};
      std::memcpy(m.name, obj[k].objname, sizeof m.name);
      withprocs.push_back(m);
    }
  std::sort(withprocs.begin(), withprocs.end());
  for (int k = 0; k < objl; k++) {
    if (!istype(k, "cod") || obj[k].name[0] == '$') continue;
    if (obj[k].symidx) {
      add(obj[k].name);
      continue;
    }
    // a main code entry is the only way into a module without procedure entries
    modkey m{obj[k].file, {}};
    std::memcpy(m.name, obj[k].objname, sizeof m.name);
    if (!std::binary_search(withprocs.begin(), withprocs.end(), m)) add(obj[k].name);
  }
  return v;
}

int linkcheck(const char* path, const std::vector<std::string>& procs, linkreport* report) {
  watch w{};
  linkreport r{};
  bool fault = false;
  // a library's entries own their data: no release need look for borrowers
  bool borrows = false;
  for (int k = 0; k < objl && !borrows; k++) borrows = obj[k].stat & OBJ_BORROWS;
  noborrowers(!borrows);
  // then every block holds one entry's data: the hooks find code by its place
  knowblocks(!borrows);
  for (const std::string& n : procs) {
    linkone l{&w, &n, false, 0, 0, {}};
    if (!linkguard(n.c_str(), firstcall, &l)) {
      fault = true;
      break;
    }
    byrank(w);
    r.started += l.started;
    r.peak = std::max(r.peak, long(l.need));
    linkresult one{n, l.linked, l.linked ? "" : linkreason(linkhost::lastlink()), {}, l.started, l.released};
    for (const seen& s : w.loaded) one.loaded.push_back({s.type, s.name, s.len});
    r.results.push_back(std::move(one));
    if (l.linked) r.linked++;
    if (report) continue;
    char loaded[LOADEDSIZE];
    loadedtext(w, loaded, sizeof loaded);
    if (l.linked) {
      std::printf("\n%-11s linked: %s", n.c_str(), loaded);
      if (l.started) std::printf("; %d module%s started", l.started, l.started == 1 ? "" : "s");
      if (!l.released.empty()) std::printf("; released for room: %s", joined(l.released).c_str());
    } else {
      msg3("NOLINK", TAG, n.c_str(), linkreason(linkhost::lastlink()), loaded);
    }
  }
  // the check ends at a fault: the object space may not be sound any more
  bool unloaded = false;
  if (!fault) fault = !linkguard("unloadlib", unload, &unloaded);
  noborrowers(false);
  knowblocks(false);
  r.space = long(om().osize);
  // a refused unload has said which entry is still in use
  if (report) {
    *report = std::move(r);
  } else {
    int np = int(procs.size());
    std::printf("\n%s: %d procedure%s, %d linked, %d module%s started, peak %ld of %ld bytes of the object space\n",
                path, np, np == 1 ? "" : "s", r.linked, r.started, r.started == 1 ? "" : "s", r.peak, r.space);
    std::fflush(stdout);
  }
  return !fault && unloaded && r.linked == int(procs.size()) ? LINKOK : LINKFAILED;
}

}  // namespace krel
