// The options that look inside a library read a library exactly as a run does (loadnam,
// then loadobjt per entry) and never write to it. Their listings go to
// standard output; a library that a run would refuse is refused with the
// same messages, on standard output too; their own complaints (arguments,
// a missing module, an existing output) go to standard error in the usual
// message form.
#include "driver/look.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/json.h"
#include "driver/options.h"
#include "driver/run.h"
#include "driver/wholecheck.h"
#include "entries/obj.h"
#include "library/release.h"
#include "library/extract.h"
#include "library/load.h"
#include "library/pieces.h"
#include "library/verify.h"
#include "platform/files.h"
#include "runtime/linkcheck.h"
#include "session/session.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {

void say1(const char* code, const char* tag, const char* p1) {
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s %s:  P1='%s'\n", code, tag, p1);
}

bool argcount(int n, int lo, int hi, const char* form) {
  if (n >= lo && n <= hi) return true;
  std::fprintf(stderr, "krel: usage: krel %s\n", form);
  return false;
}

// a library path: a name whose last component has an extension is that
// file, any other name is NAME.krl
std::string libpath(const char* name) {
  return std::strchr(leafname(name), '.') ? std::string(name) : std::string(name) + ".krl";
}

// start-up and the library registered as a run registers it, under the
// path it was read from (into path, which names it also when it is
// refused): 1, or 0 after the reader's own messages. A header of another
// version is refused with readhead's message without ending the process, so
// that --verify can still say what it found.
int openlib(const char* name, std::string& path) {
  path = libpath(name);
  // the limit is the last component's: the folders only locate the file
  if (std::strlen(leafname(name)) > size_t(MAXBASENAME)) {
    msg1("NAMETOOLONG", "[main]", name);
    return 0;
  }
  if (!c_main(run().opts.space, "[dev]")) return 0;
  return loadpath(path.c_str());
}

// a library to be registered by openlib inside a guard
struct opening {
  const char* name;
  std::string* path;
  int ok;
};

void refused(const std::string& path) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nkrel: %s cannot be read\n", path.c_str());
}

libhead headof(const char* path) {
  libhead h{};
  if (std::FILE* f = dos::dfopen(path, "rb")) {
    readhead(h, f);
    std::fclose(f);
  }
  return h;
}

// the "obj" entry of the module named on the command line, or -1 (reported)
int module(const char* name, const char* path, const char* tag) {
  int i = objindex("obj", name);
  if (i < 0) {
    char detail[2 * TOKENSIZE + 8];
    std::snprintf(detail, sizeof detail, "%s' P2='%s", name, path);
    say1("NOOBJ", tag, detail);
    return i;
  }
  // of two copies, the one the run-time side starts
  return firstcopy(i);
}

const char* plural(long n) { return n == 1 ? "" : "s"; }

// With --json, what the refusal of a library looks like: a document that
// says so, with the reader's messages.
int jsonrefused(const std::string& path, const catcher& c) {
  jsonw j;
  j.obj().key("library").str(path).key("readable").boolean(false);
  jsonmessages(j, "messages", c.got);
  j.end().print();
  return 1;
}

}  // namespace

int look_list(int n, char** args) {
  if (!argcount(n, 1, 1, "--list NAME")) return 1;
  std::optional<catcher> c;
  if (run().opts.json) c.emplace();
  std::string path;
  if (!openlib(args[0], path)) {
    if (c) return jsonrefused(path, *c);
    refused(path);
    return 1;
  }
  std::vector<int> order;
  int modules = 0;
  for (int i = 0; i < objl; i++) {
    order.push_back(i);
    if (istype(i, "obj")) modules++;
  }
  // file order: the table is sorted by name, the data lie in saving order
  std::stable_sort(order.begin(), order.end(), [](int a, int b) { return obj[a].fpointer < obj[b].fpointer; });
  libhead h = headof(path.c_str());
  long data = long(h.pobj) - LIBHEADSIZE;
  unsigned list = unsigned(uint16_t(h.lenlst));
  if (c) {
    jsonw j;
    j.obj().key("library").str(path).key("readable").boolean(true).key("entries").arr();
    for (int i : order) {
      const struct obj& o = obj[i];
      j.obj().key("type").str(o.type).key("name").str(o.name).key("object").str(o.objname);
      j.key("offset").num(o.fpointer).key("length").num(o.len).key("s").num(int16_t(o.s));
      j.key("symidx").num(int16_t(o.symidx)).key("date").str(o.date).key("time").str(o.time).end();
    }
    j.end().key("summary").obj().key("entries").num(objl).key("modules").num(modules);
    j.key("data").num(data).key("listarea").num(list).end();
    jsonmessages(j, "messages", c->got);
    j.end().print();
    return 0;
  }
  std::printf("%-4s %-11s %-11s %8s %6s %6s %6s %-8s %s\n", "type", "name", "object", "offset", "length", "s",
              "symidx", "date", "time");
  for (int i : order) {
    const struct obj& o = obj[i];
    std::printf("%-4s %-11s %-11s %8ld %6u %6d %6d %-8s %s\n", o.type, o.name, o.objname, long(o.fpointer),
                unsigned(o.len), int(int16_t(o.s)), int(int16_t(o.symidx)), o.date, o.time);
  }
  std::printf("%d entr%s, %d module%s, %ld byte%s of data, %u byte%s of list area\n", int(objl),
              objl == 1 ? "y" : "ies", modules, plural(modules), data, plural(data), list, plural(list));
  return 0;
}

int look_procs(int n, char** args) {
  if (!argcount(n, 2, 2, "--procs NAME MODULE")) return 1;
  std::optional<catcher> c;
  if (run().opts.json) c.emplace();
  std::string path;
  if (!openlib(args[0], path)) {
    if (c) return jsonrefused(path, *c);
    refused(path);
    return 1;
  }
  int i = module(args[1], path.c_str(), "[inspect,procs]");
  if (i < 0) return 1;
  char name[OBJNAMESIZE];
  std::snprintf(name, sizeof name, "%s", obj[i].name);
  modinfo m;
  char why[TOKENSIZE];
  if (!modread(i, m, why, sizeof why)) {
    say1("BADMODULE", "[inspect,procs]", why);
    return 1;
  }
  unsigned symbols = unsigned(pc_records(m.konst)), blocks = unsigned(m.pieces.size());
  int mainj = mainentry(name);
  if (c) {
    jsonw j;
    j.obj().key("library").str(path).key("readable").boolean(true).key("module").obj().key("name").str(name).key("length").num(m.length);
    j.key("symbols").num(symbols).key("constants").num(m.konst).key("blocks").num(blocks).end();
    j.key("procedures").arr();
    for (const piece& p : m.pieces) {
      int e = pieceentry(name, p);
      j.obj().key("name").str(p.name).key("kind").str(piecekind(p)).key("symtype").num(p.symtype);
      j.key("symidx").num(p.symidx).key("offset").num(p.off).key("length").num(p.off ? p.len : 0).key("entry");
      if (e >= 0)
        j.obj().key("type").str(obj[e].type).key("name").str(obj[e].name).end();
      else
        j.null();
      j.end();
    }
    j.end().key("main");
    if (mainj >= 0)
      j.obj().key("type").str("cod").key("name").str(name).key("length").num(obj[mainj].len);
    else
      j.null();
    if (mainj >= 0) j.key("offset").num(obj[i].len).end();
    jsonmessages(j, "messages", c->got);
    j.end().print();
    release(i);
    return 0;
  }
  std::printf("module %s: length %u, %u symbol%s, constants at %u, %u code block%s\n", name, unsigned(m.length),
              symbols, plural(symbols), unsigned(m.konst), blocks, plural(blocks));
  std::printf("%-11s %-10s %7s %6s %6s %6s  %s\n", "name", "kind", "symtype", "symidx", "offset", "length", "entry");
  for (const piece& p : m.pieces) {
    int j = pieceentry(name, p);
    char entry[OBJTYPESIZE + OBJNAMESIZE + 1] = "none";
    if (j >= 0) std::snprintf(entry, sizeof entry, "%s %s", obj[j].type, obj[j].name);
    std::printf("%-11s %-10s %7u %6u %6u %6u  %s\n", p.name, piecekind(p), unsigned(p.symtype), unsigned(p.symidx),
                unsigned(p.off), unsigned(p.off ? p.len : 0), entry);
  }
  if (mainj >= 0)
    std::printf("main code: cod %s, %u bytes from offset %u\n", name, unsigned(obj[mainj].len), unsigned(obj[i].len));
  release(i);
  return 0;
}

int look_verify(int n, char** args) {
  if (!argcount(n, 1, 1, "--verify NAME")) return 1;
  // the check's second session registers the library meanwhile
  wholeahead ahead(libpath(args[0]).c_str());
  // the block check is on before the first block is taken
  if (!wholeprepare()) {
    say1("MALLOC", "[inspect,verify]", "host");
    return 1;
  }
  std::optional<catcher> c;
  if (run().opts.json) c.emplace();
  std::string path;
  opening o{args[0], &path, 0};
  if (!wholeopen(
          [](void* a) {
            auto* q = static_cast<opening*>(a);
            return (q->ok = openlib(q->name, *q->path)) != 0;
          },
          &o)) {
    if (c) return jsonrefused(path, *c);
    std::printf("\n%s cannot be read\n", path.c_str());
    return 1;
  }
  verifycount v = wholecheck(path.c_str(), &ahead);
  if (c) {
    // the checks say each finding as a message of their own tag: DUPLICATE
    // is a warning, NOCHECK a module whose checksum could not be checked,
    // every other code a problem
    std::vector<caught> problems, warnings, notes, other;
    for (const caught& m : c->got) {
      if (m.tag != "[verify]")
        other.push_back(m);
      else if (m.code == "DUPLICATE")
        warnings.push_back(m);
      else if (m.code == "NOCHECK")
        notes.push_back(m);
      else
        problems.push_back(m);
    }
    jsonw j;
    j.obj().key("library").str(path).key("readable").boolean(true).key("sound").boolean(v.problems == 0);
    j.key("entries").num(v.entries).key("modules").num(v.modules).key("checked").num(v.checked);
    j.key("space").num(long(om().osize));
    jsonmessages(j, "problems", problems);
    jsonmessages(j, "warnings", warnings);
    jsonmessages(j, "unchecked", notes);
    jsonmessages(j, "messages", other);
    j.end().print();
    return v.problems ? 2 : 0;
  }
  std::printf("\n%s: %d entr%s, %d module%s, %d checksum%s checked, %d problem%s, %d warning%s\n", path.c_str(),
              v.entries, v.entries == 1 ? "y" : "ies", v.modules, plural(v.modules), v.checked, plural(v.checked),
              v.problems, plural(v.problems), v.warnings, plural(v.warnings));
  return v.problems ? 2 : 0;
}

int look_extract(int n, char** args) {
  if (!argcount(n, 2, 3, "--extract NAME MODULE [OUT]")) return 1;
  const char* out = n == 3 ? args[2] : args[1];
  if (std::strlen(leafname(out)) > size_t(MAXBASENAME)) {
    msg1("NAMETOOLONG", "[main]", out);
    return 1;
  }
  std::string path;
  if (!openlib(args[0], path)) {
    refused(path);
    return 1;
  }
  int i = module(args[1], path.c_str(), "[inspect,extract]");
  if (i < 0) return 1;
  const std::string outpath = libpath(out);
  // a link there, dangling or not, is refused as a file would be: the
  // module is never written through it
  std::FILE* f = dos::dfopen(outpath.c_str(), "rb");
  if (f || dos::islink(outpath.c_str())) {
    if (f) std::fclose(f);
    say1("EXISTS", "[inspect,extract]", outpath.c_str());
    return 1;
  }
  char name[OBJNAMESIZE];
  std::snprintf(name, sizeof name, "%s", obj[i].name);
  int k = extractmod(i, outpath.c_str());
  if (!k) return 1;
  std::printf("%s: %d entries written to %s\n", name, k, outpath.c_str());
  return 0;
}

// Every lookup lower-cases its key, so an entry named in upper case is never
// found by its name: --verify refuses such a library for its directory
// lines, and the link check refuses it too, whatever links. The entries so
// named are said, each once.
int uppernames() {
  auto upper = [](const char* t) {
    for (; *t; t++)
      if (*t >= 'A' && *t <= 'Z') return true;
    return false;
  };
  int found = 0;
  for (int i = 0; i < objl; i++) {
    const char* bad = upper(obj[i].name) ? obj[i].name : upper(obj[i].objname) ? obj[i].objname : nullptr;
    if (!bad) continue;
    std::string what = std::string(obj[i].type) + " " + obj[i].name;
    std::string why = std::string("name '") + bad + "' is not lower case";
    msg2("BADLINE", "[link]", what.c_str(), why.c_str());
    found++;
  }
  return found;
}

int look_link(int n, char** args) {
  if (!argcount(n, 1, INT16_MAX, "--link NAME [PROC...]")) return 1;
  // the block check is on before the first block is taken
  if (!linkprepare()) {
    say1("MALLOC", "[inspect,link]", "host");
    return 1;
  }
  std::optional<catcher> c;
  if (run().opts.json) c.emplace();
  std::string path;
  opening o{args[0], &path, 0};
  bool sound = linkguard(
      "loadnam", [](void* a) {
        auto* q = static_cast<opening*>(a);
        q->ok = openlib(q->name, *q->path);
      }, &o);
  if (!sound || !o.ok) {
    if (c) jsonrefused(path, *c);
    if (!sound) return LINKFAILED;
    if (!c) refused(path);
    return 1;
  }
  std::vector<std::string> procs;
  for (int k = 1; k < n; k++) procs.push_back(args[k]);
  if (procs.empty()) procs = linkdefault();
  bool named = uppernames() == 0;
  if (!c) {
    int rc = linkcheck(path.c_str(), procs);
    return named ? rc : LINKFAILED;
  }
  linkreport r;
  int rc = linkcheck(path.c_str(), procs, &r);
  if (!named) rc = LINKFAILED;
  jsonw j;
  j.obj().key("library").str(path).key("readable").boolean(true).key("procedures").arr();
  for (const linkresult& l : r.results) {
    j.obj().key("name").str(l.name).key("linked").boolean(l.linked).key("reason");
    if (l.linked)
      j.null();
    else
      j.str(l.reason);
    j.key("loaded").arr();
    for (const linkloaded& e : l.loaded)
      j.obj().key("type").str(e.type).key("name").str(e.name).key("length").num(e.len).end();
    j.end().key("started").num(l.started).key("released").arr();
    for (const std::string& p : l.released) j.str(p);
    j.end().end();
  }
  j.end().key("summary").obj().key("procedures").num(long(procs.size())).key("linked").num(r.linked);
  j.key("started").num(r.started).key("peak").num(r.peak).key("space").num(r.space).end();
  jsonmessages(j, "messages", c->got);
  j.end().print();
  return rc;
}

}  // namespace krel
