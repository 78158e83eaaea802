// krelrt KREL MKOBJ DIR [ROUNDS]: the run-time library at interpreter speed,
// driven through its public header as a host interpreter drives it.
//
// Builds the bench corpus (corpus.h) at 30, 100 and 305 modules, 92 to 930
// entries, and its wide form (four procedures a module) at 155 modules, 930
// entries and 620 procedures, into libraries with mkobj and krel, and opens
// one session per library with an object space of 256 KB (the largest
// library is 6 MB, so a whole pass releases for room at every size). The
// host keeps its control records, evaluation stack and handler table in the
// session's memory and reaches it through one krel_mem pointer; its call
// instruction goes through the handler table, so every call passes the
// installed hooks.
// Rows, each at every size:
//   register          krel_loadnam of the library (unloaded outside the clock)
//   cold link         krel_link of a procedure whose module is not loaded
//   whole cold pass   every procedure called once through the hooks, from
//                     nothing loaded: link on first call, then the call
//   warm call         a linked procedure called through the hooks, in turn
//                     over the linked ones
//   hot call          one linked procedure called again and again
//   host handler      the host's own call handler without the hooks (floor)
//   release           krel_release of one linked procedure
//   re-link           krel_link of that procedure right after its release
//   pressure release  krel_rcalloc of a block the object space cannot give
//                     at once, per entry it released
// In the same rounds, on the same entries: dlopen of a shared object with
// one function per entry (padded to the entry's length, compiled from
// generated C with the system compiler before the clock starts), dlsym and
// first call of one function, the whole pass (dlopen, every dlsym and
// call), a call through a pointer; and pread of the bytes a cold link reads
// (the module's entries) and of the whole library.
// Rounds are interleaved: each round takes the sizes and the rows in
// another order. One warm-up round is not counted. Figures are medians of
// every sample; growth is the median at 930 entries over the one at 92.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchio.h"
#include "corpus.h"
#include "krel/runtime.h"

[[noreturn]] void krelbench::die(const std::string& what) {
  std::fprintf(stderr, "krelrt: %s\n", what.c_str());
  std::exit(2);
}

namespace {

using namespace krelbench;

using clk = std::chrono::steady_clock;
double since_ns(clk::time_point t0) { return std::chrono::duration<double, std::nano>(clk::now() - t0).count(); }

// ---- the host ----

constexpr uint16_t TABLE = 0x100, STACK = 0x200;  // in the data segment
constexpr uint16_t OFF_DO = 0x40, OFF_DO0 = 0x200, OFF_FUNC0 = 0x210;
constexpr uint16_t AX_DO = 1, AX_UNDEF = 2;

struct host {
  krel_session* s = nullptr;
  uint8_t* mem = nullptr;  // the session's 1 MiB
  uint16_t ds = 0, pcseg = 0, curtop = STACK;
  int depth = 0;
  krel_far plankton = 0, linkproc = 0, pending = 0;
  std::string arg;
  std::unordered_map<std::string, krel_far> syms;  // lower-case name -> vcontrol
  long linkfails = 0;

  static host& of(krel_session* s) { return *static_cast<host*>(krel_hostctx(s)); }
  uint8_t* at(krel_far p) { return mem + (uint32_t(p >> 16) << 4) + (p & 0xFFFF); }
  void wr16(krel_far p, uint16_t v) { std::memcpy(at(p), &v, 2); }
  void wr32(krel_far p, uint32_t v) { std::memcpy(at(p), &v, 4); }
  uint16_t rd16(krel_far p) {
    uint16_t v;
    std::memcpy(&v, at(p), 2);
    return v;
  }
  uint32_t rd32(krel_far p) {
    uint32_t v;
    std::memcpy(&v, at(p), 4);
    return v;
  }

  static krel_far get_sym(krel_session* s, const char* name) {
    host& h = of(s);
    std::string n = name;
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = h.syms.find(n); it != h.syms.end()) return it->second;
    krel_far vn = 0;
    if (krel_dosalloc(s, KREL_VN_SIZE + KREL_VC_SIZE, &vn) != KREL_OK) return 0;
    krel_far vc = vn + KREL_VN_SIZE;
    std::memset(h.at(vn), 0, KREL_VN_SIZE + KREL_VC_SIZE);
    std::memcpy(h.at(vn), n.c_str(), std::min<size_t>(n.size(), 10));
    h.wr32(vc + KREL_VC_VNAME, vn);
    return h.syms[n] = vc;
  }
  static void putsym(krel_session* s, krel_far vc) {
    of(s).pending = vc;
    of(s).arg.clear();
  }
  static void putq(krel_session*, uint16_t) {}
  static void putc(krel_session* s, const char* str) { of(s).arg = str; }
  // the link procedure: krel_link, and the record gets the code; any other
  // callee is a statics block, which does nothing here
  static void xdo(krel_session* s, int16_t) {
    host& h = of(s);
    if (h.pending != h.linkproc) return;
    std::string name = h.arg;
    krel_far code = 0;
    if (krel_link(s, name.c_str(), &code) != KREL_OK) {
      h.linkfails++;
      return;
    }
    h.wr32(get_sym(s, name.c_str()) + KREL_VC_CODE, code);
  }
  // the host's own call handler: the callee below its arguments, then pop
  static krel_result calldo(krel_session* s, krel_regs* r) {
    host& h = of(s);
    int n = h.rd16(KREL_FAR(r->es, r->si));
    uint16_t ent = uint16_t(r->di - KREL_SE_SIZE * (n + 1));
    krel_far vc = h.rd32(KREL_FAR(r->ds, ent + KREL_SE_DATA));
    r->ax = h.rd32(vc + KREL_VC_CODE) ? AX_DO : AX_UNDEF;
    h.curtop = ent;
    r->si = uint16_t(r->si + 2);
    return KREL_OK;
  }
  static uint16_t codeoff(krel_session*, krel_near f) {
    if (f == calldo) return OFF_DO;
    if (f == krel_DO0) return OFF_DO0;
    if (f == krel_FUNC0) return OFF_FUNC0;
    return 0;
  }

  void open(uint16_t kb) {
    krel_hostops ops{};
    ops.ctx = this;
    ops.get_sym = get_sym, ops.putsym = putsym, ops.putq = putq, ops.putc = putc, ops.xdo = xdo;
    ops.do0 = calldo, ops.func0 = calldo, ops.codeoff = codeoff;
    if (krel_open(KREL_VERSION_NUMBER, &ops, kb, &s) != KREL_OK) die("krel_open failed");
    mem = krel_mem(s, 0, size_t(1) << 20);
    if (!mem) die("krel_mem does not give the whole memory");
    krel_far d = 0, p = 0;
    if (krel_dosalloc(s, 0x1000, &d) != KREL_OK || krel_dosalloc(s, 16, &p) != KREL_OK ||
        krel_dosalloc(s, 0x60, &plankton) != KREL_OK)
      die("the host's segments cannot be had");
    ds = uint16_t(d >> 16), pcseg = uint16_t(p >> 16);
    wr16(plankton + KREL_PLANKTON_HT, TABLE);
    wr16(KREL_FAR(ds, TABLE + KREL_HT_DO), OFF_DO);
    wr16(KREL_FAR(ds, TABLE + 0x52), OFF_DO);
    if (krel_install(s, plankton, ds) != KREL_OK) die(std::string("krel_install: ") + krel_errmsg(s));
    linkproc = get_sym(s, "_D_C_UNDEF");
  }

  // one call instruction (no arguments) through the handler table, run
  // again while a hook sends SI back onto it; hooks false: the host's own
  // handler only
  uint16_t call(krel_far vc, bool hooks = true) {
    wr32(KREL_FAR(ds, curtop + KREL_SE_DATA), vc);
    curtop = uint16_t(curtop + KREL_SE_SIZE);
    uint16_t ins = uint16_t(4 * depth++);
    at(KREL_FAR(pcseg, ins))[0] = 0x21;
    wr16(KREL_FAR(pcseg, ins + 1), 0);
    krel_regs r{0, 0, 0, ds, pcseg};
    for (int runs = 0; runs < 4; runs++) {
      r.si = uint16_t(ins + 1);
      r.di = curtop;
      uint16_t off = rd16(KREL_FAR(ds, TABLE + KREL_HT_DO));
      if (off == OFF_DO || !hooks)
        calldo(s, &r);
      else
        krel_DO0(s, &r);
      if (r.si != ins) break;
    }
    depth--;
    return r.ax;
  }
  krel_far code(krel_far vc) { return rd32(vc + KREL_VC_CODE); }
};

// ---- one library ----

struct entry {
  std::string type, name, object;
  long offset, length;
};

struct lib {
  int modules = 0;
  bool wide = false;  // four procedures a module (widecorpus)
  std::string dir, path;
  std::vector<entry> entries;     // as --list gives them
  std::vector<std::string> procs; // the names of the "cod" entries, once each
  std::map<std::string, std::vector<size_t>> readof;  // a procedure's module's entries
  host h;
  int number = 0;  // its library number
  std::vector<krel_far> vcs;  // procs' control records
  int fd = -1;
  std::string so;   // the shared object, or ""
  std::vector<std::string> fnames;  // its functions, one per entry
};

std::vector<entry> listing(const std::string& krel, const std::string& dir) {
  if (!ok(run(dir, {krel, "--list", "bench"}, "list.out"))) die("krel --list failed in " + dir);
  std::stringstream in(readfile(dir + "/list.out"));
  std::vector<entry> es;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::stringstream ls(line);
    entry e;
    if (ls >> e.type >> e.name >> e.object >> e.offset >> e.length) es.push_back(e);
  }
  return es;
}

void build(lib& L, const std::string& krel, const std::string& mkobj, const std::string& base) {
  L.dir = base + "/lib" + std::to_string(L.modules) + (L.wide ? "w" : "");
  mkdirs(L.dir);
  std::string krp;
  std::vector<std::string> descs = L.wide ? krelbench::widecorpus(L.modules) : krelbench::corpus(L.modules);
  for (int k = 0; k < L.modules; k++) {
    std::string m = krelbench::modname(k);
    writefile(L.dir + "/" + m + ".desc", descs[size_t(k)]);
    if (!ok(run(L.dir, {mkobj, m + ".desc", m + ".obj"}))) die("mkobj failed on " + m);
    krp += m + ".obj\r\n";
  }
  writefile(L.dir + "/bench.krp", krp);
  std::remove((L.dir + "/bench.krl").c_str());
  if (!ok(run(L.dir, {krel, "bench"}, "krel.out"))) die("krel failed in " + L.dir);
  if (std::rename((L.dir + "/bench.tmp").c_str(), (L.dir + "/bench.krl").c_str()) != 0) die("rename failed");
  L.path = L.dir + "/bench.krl";
  L.entries = listing(krel, L.dir);
  for (size_t k = 0; k < L.entries.size(); k++) {
    const entry& e = L.entries[k];
    if (e.type != "cod" || L.readof.count(e.name)) continue;
    L.procs.push_back(e.name);
    std::vector<size_t>& r = L.readof[e.name];
    for (size_t q = 0; q < L.entries.size(); q++)
      if (L.entries[q].object == e.object && (L.entries[q].type != "cod" || q == k)) r.push_back(q);
  }
  L.fd = open(L.path.c_str(), O_RDONLY);
  if (L.fd < 0) die("cannot open " + L.path);
}

// C source of one function per entry, each padded to its entry's length
bool makeso(lib& L, const std::string& cc, std::string* why) {
  std::string c;
  char b[160];
  for (size_t k = 0; k < L.entries.size(); k++) {
    std::snprintf(b, sizeof b, "f%zu", k);
    L.fnames.push_back(b);
    long pad = std::max(0L, L.entries[k].length - 16);
    std::snprintf(b, sizeof b, "int f%zu(void) { __asm__ volatile(\"jmp 1f\\n.skip %ld, 0x90\\n1:\"); return %zu; }\n",
                  k, pad, k);
    c += b;
  }
  std::string src = L.dir + "/fns.c", so = L.dir + "/fns.so";
  writefile(src, c);
  if (!ok(run(L.dir, {cc, "-O1", "-shared", "-fPIC", "-o", so, src}))) {
    *why = cc + " failed to build the shared object";
    return false;
  }
  L.so = so;
  return true;
}

// ---- the rows ----

// 92, 305 and 930 entries of the bench corpus, and 930 entries of the wide
// one (620 procedures); growth is from the first to the third
constexpr int SIZES = 4;
constexpr int GROWTH = 2;
struct row {
  const char* name;
  const char* unit;  // "us" or "ns"
  std::vector<double> ns[SIZES];
};

enum rowid {
  R_REGISTER, R_COLD, R_PASS, R_WARM, R_HOT, R_HANDLER, R_RELEASE, R_RELINK, R_PRESSURE,
  R_DLOPEN, R_DLSYM, R_DLPASS, R_PTR, R_PREAD, R_PREADLIB, NROWS
};
row rows[NROWS] = {
    {"register", "us", {}},
    {"cold link", "us", {}},
    {"whole cold pass", "ms", {}},
    {"warm call", "ns", {}},
    {"hot call", "ns", {}},
    {"host handler alone", "ns", {}},
    {"release", "us", {}},
    {"re-link after release", "us", {}},
    {"pressure release/entry", "us", {}},
    {"dlopen", "us", {}},
    {"dlsym + first call", "us", {}},
    {"dlopen pass (all dlsym)", "ms", {}},
    {"call through a pointer", "ns", {}},
    {"pread of a module", "us", {}},
    {"pread of the library", "us", {}},
};

bool counting = false;
void sample(rowid r, int size, double ns) {
  if (counting) rows[r].ns[size].push_back(ns);
}

std::vector<krel_id> ids(krel_session* s) {
  int n = 0;
  krel_entries(s, nullptr, 0, &n);
  std::vector<krel_id> v(size_t(n), 0);
  krel_entries(s, v.data(), n, &n);
  return v;
}

int loaded(krel_session* s) {
  int n = 0;
  for (krel_id id : ids(s)) {
    krel_entry e{};
    if (krel_objinfo(s, id, &e) == KREL_OK && e.p) n++;
  }
  return n;
}

void releaseall(lib& L) {
  for (krel_id id : ids(L.h.s)) krel_release(L.h.s, id);
}

krel_id codid(lib& L, const std::string& name) {
  krel_id id = 0;
  krel_findobj(L.h.s, "cod", name.c_str(), &id);
  return id;
}

void opensession(lib& L) {
  L.h.open(256);
  if (krel_loadnam(L.h.s, L.path.c_str(), &L.number) != KREL_OK) die(krel_errmsg(L.h.s));
  for (const std::string& p : L.procs) L.vcs.push_back(host::get_sym(L.h.s, p.c_str()));
}

// procedures spread over the table, starting at another place each round
std::vector<size_t> spread(const lib& L, int k, int round) {
  std::vector<size_t> v;
  size_t n = L.procs.size();
  for (int q = 0; q < k; q++) v.push_back((size_t(q) * n / size_t(k) + size_t(round) * 7) % n);
  return v;
}

void t_register(lib& L, int size, int) {
  releaseall(L);
  for (int q = 0; q < 5; q++) {
    if (krel_unloadlib(L.h.s, L.number) != KREL_OK) die(std::string("unload: ") + krel_errmsg(L.h.s));
    auto t0 = clk::now();
    krel_result r = krel_loadnam(L.h.s, L.path.c_str(), &L.number);
    double ns = since_ns(t0);
    if (r != KREL_OK) die(krel_errmsg(L.h.s));
    sample(R_REGISTER, size, ns);
  }
}

void t_cold(lib& L, int size, int round) {
  releaseall(L);
  std::vector<char> buf(65536);
  for (size_t k : spread(L, 16, round)) {
    const std::string& p = L.procs[k];
    krel_far code = 0;
    auto t0 = clk::now();
    krel_result r = krel_link(L.h.s, p.c_str(), &code);
    double ns = since_ns(t0);
    if (r != KREL_OK) die("cold link of " + p + ": " + krel_errmsg(L.h.s));
    sample(R_COLD, size, ns);
    L.h.wr32(L.vcs[k] + KREL_VC_CODE, code);
    // the same bytes by pread
    t0 = clk::now();
    for (size_t e : L.readof[p])
      if (pread(L.fd, buf.data(), size_t(L.entries[e].length), L.entries[e].offset) != L.entries[e].length)
        die("pread failed");
    sample(R_PREAD, size, since_ns(t0));
  }
}

void t_pass(lib& L, int size, int) {
  releaseall(L);
  long fails = L.h.linkfails;
  auto t0 = clk::now();
  for (krel_far vc : L.vcs) L.h.call(vc);
  double ns = since_ns(t0);
  if (L.h.linkfails != fails) die("links failed in a pass: " + std::string(krel_errmsg(L.h.s)));
  sample(R_PASS, size, ns);
  std::string all(size_t(lseek(L.fd, 0, SEEK_END)), '\0');
  t0 = clk::now();
  if (pread(L.fd, all.data(), all.size(), 0) != long(all.size())) die("pread failed");
  sample(R_PREADLIB, size, since_ns(t0));
}

// the procedures linked now, up to k of them, spread over the table
std::vector<krel_far> warmset(lib& L, int k, int round) {
  std::vector<krel_far> v;
  for (size_t q : spread(L, k, round)) {
    L.h.call(L.vcs[q]);  // linked if it was not
    v.push_back(L.vcs[q]);
  }
  std::vector<krel_far> linked;
  for (krel_far vc : v)
    if (L.h.code(vc)) linked.push_back(vc);
  return linked;
}

void t_calls(lib& L, int size, int round) {
  std::vector<krel_far> w = warmset(L, 6, round);
  if (w.empty()) die("nothing stays linked");
  constexpr int N = 3000;
  // N calls in turn over the warm set
  std::vector<krel_far> turns;
  for (int c = 0; c < N; c++) turns.push_back(w[size_t(c) % w.size()]);
  for (int q = 0; q < 5; q++) {
    auto t0 = clk::now();
    for (krel_far vc : turns) L.h.call(vc);
    sample(R_WARM, size, since_ns(t0) / N);
    t0 = clk::now();
    for (int c = 0; c < N; c++) L.h.call(w[0]);
    sample(R_HOT, size, since_ns(t0) / N);
    t0 = clk::now();
    for (krel_far vc : turns) L.h.call(vc, false);
    sample(R_HANDLER, size, since_ns(t0) / N);
  }
}

void t_release(lib& L, int size, int round) {
  for (size_t k : spread(L, 8, round)) {
    L.h.call(L.vcs[k]);
    if (!L.h.code(L.vcs[k])) continue;
    krel_id id = codid(L, L.procs[k]);
    auto t0 = clk::now();
    krel_result r = krel_release(L.h.s, id);
    double ns = since_ns(t0);
    if (r != KREL_OK) die("release: " + std::string(krel_errmsg(L.h.s)));
    sample(R_RELEASE, size, ns);
    krel_far code = 0;
    t0 = clk::now();
    r = krel_link(L.h.s, L.procs[k].c_str(), &code);
    ns = since_ns(t0);
    if (r != KREL_OK) die("re-link: " + std::string(krel_errmsg(L.h.s)));
    sample(R_RELINK, size, ns);
    L.h.wr32(L.vcs[k] + KREL_VC_CODE, code);
  }
}

// link procedures in turn until the object space has less than room free
void fill(lib& L, int32_t room, size_t* next) {
  for (size_t tries = 0; tries < L.vcs.size(); tries++) {
    int32_t free = 0;
    krel_ospace(L.h.s, &free, nullptr);
    if (free < room) return;
    L.h.call(L.vcs[*next]);
    *next = (*next + 1) % L.vcs.size();
  }
}

void t_pressure(lib& L, int size, int round) {
  size_t next = size_t(round) * 11 % L.vcs.size();
  for (int q = 0; q < 4; q++) {
    fill(L, 60000, &next);
    int before = loaded(L.h.s);
    krel_far p = 0;
    auto t0 = clk::now();
    krel_result r = krel_rcalloc(L.h.s, 60000, 1, &p);
    double ns = since_ns(t0);
    int freed = before - loaded(L.h.s);
    if (r == KREL_OK) krel_ofree(L.h.s, p);
    if (freed > 0) sample(R_PRESSURE, size, ns / freed);
  }
}

void t_dl(lib& L, int size, int round) {
  if (L.so.empty()) return;
  for (int q = 0; q < 3; q++) {
    auto t0 = clk::now();
    void* d = dlopen(L.so.c_str(), RTLD_NOW | RTLD_LOCAL);
    double ns = since_ns(t0);
    if (!d) die(dlerror());
    sample(R_DLOPEN, size, ns);
    size_t n = L.fnames.size();
    for (int k = 0; k < 16; k++) {
      size_t f = (size_t(k) * n / 16 + size_t(round) * 7) % n;
      t0 = clk::now();
      auto fn = reinterpret_cast<int (*)()>(dlsym(d, L.fnames[f].c_str()));
      if (!fn || fn() != int(f)) die("dlsym failed");
      sample(R_DLSYM, size, since_ns(t0));
    }
    dlclose(d);
  }
  auto t0 = clk::now();
  void* d = dlopen(L.so.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!d) die(dlerror());
  std::vector<int (*)()> fns;
  for (const std::string& f : L.fnames) {
    auto fn = reinterpret_cast<int (*)()>(dlsym(d, f.c_str()));
    if (!fn) die("dlsym failed");
    fn();
    fns.push_back(fn);
  }
  sample(R_DLPASS, size, since_ns(t0));
  constexpr int N = 3000;
  for (int q = 0; q < 5; q++) {
    volatile int sink = 0;
    t0 = clk::now();
    for (int c = 0; c < N; c++) sink = sink + fns[size_t(c * 131) % fns.size()]();
    sample(R_PTR, size, since_ns(t0) / N);
  }
  dlclose(d);
}

void print(const std::vector<lib>& libs, int rounds) {
  std::printf("\nrun-time bench: %d rounds after a warm-up, object space 256 KB", rounds);
  for (const lib& L : libs) std::printf("; %zu entries = %d modules, %zu procedures", L.entries.size(), L.modules, L.procs.size());
  std::printf("\n%-26s", "row (median)");
  for (const lib& L : libs) std::printf(" %9zu ent", L.entries.size());
  std::printf(" %8s %8s\n", "growth", "samples");
  for (const row& r : rows) {
    if (r.ns[0].empty()) continue;
    double div = std::strcmp(r.unit, "ms") == 0 ? 1e6 : std::strcmp(r.unit, "us") == 0 ? 1e3 : 1;
    std::printf("%-26s", r.name);
    for (int s = 0; s < SIZES; s++) std::printf(" %10.3f %s", median(r.ns[s]) / div, r.unit);
    double g = median(r.ns[0]) > 0 ? median(r.ns[GROWTH]) / median(r.ns[0]) : 0;
    std::printf(" %7.2fx %8zu\n", g, r.ns[GROWTH].size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: krelrt KREL MKOBJ DIR [ROUNDS]\n");
    return 2;
  }
  std::string krel = absolute(argv[1]), mkobj = absolute(argv[2]), dir = absolute(argv[3]);
  int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  if (rounds < 1) die("ROUNDS must be 1 or more");
  mkdirs(dir);
  std::vector<std::string> notes;
  std::vector<lib> libs(SIZES);
  const int modules[SIZES] = {30, 100, 305, 155};
  std::string cc = std::getenv("CC") && *std::getenv("CC") ? std::getenv("CC") : installed("cc");
  if (cc.empty()) notes.push_back("no C compiler (cc or CC): the dlopen rows are skipped");
  for (int s = 0; s < SIZES; s++) {
    libs[size_t(s)].modules = modules[s];
    libs[size_t(s)].wide = s == SIZES - 1;
    build(libs[size_t(s)], krel, mkobj, dir);
    std::string why;
    if (!cc.empty() && !makeso(libs[size_t(s)], cc, &why)) {
      notes.push_back(why + ": the dlopen rows are skipped");
      cc.clear();
    }
  }
  if (cc.empty())
    for (lib& L : libs) L.so.clear();
  for (lib& L : libs) opensession(L);
  using task = void (*)(lib&, int, int);
  const task tasks[] = {t_register, t_cold, t_pass, t_calls, t_release, t_pressure, t_dl};
  const int ntasks = int(sizeof tasks / sizeof tasks[0]);
  std::vector<double> load;
  for (int r = 0; r <= rounds; r++) {
    counting = r > 0;
    double la[3] = {};
    if (r > 0 && getloadavg(la, 3) > 0) load.push_back(la[0]);
    for (int k = 0; k < ntasks * SIZES; k++) {
      int at = (k + r * 5) % (ntasks * SIZES);
      int t = at % ntasks, s = (at / ntasks + r) % SIZES;
      tasks[t](libs[size_t(s)], s, r);
    }
  }
  print(libs, rounds);
  std::printf("load average (1 min, median over the rounds): %.2f\n", median(load));
  for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
  for (lib& L : libs) krel_close(&L.h.s);
  return 0;
}
