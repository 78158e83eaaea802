// krelbench KREL MKOBJ DIR [MODULES [ROUNDS]]: the librarian against `cat`,
// and against `ar` and `llvm-ar` where they are installed.
//
// Writes a deterministic corpus of MODULES object modules (2 to 40 KB; an
// "obj", one or two "cod" and a "sta" entry each) with mkobj into DIR. The
// module names come from a hash of the module number (ledger0000,
// cust0001, acct0009, ...), so the response file, in module order, is not
// in name order, and the library a create writes is not in the entry
// table's order. The runs, each paired with `cat` of the same input bytes
// into a file:
//   create         all modules, response file order
//   create upper   the same, object files upper case on disk (ACCT0009.OBJ)
//                  while the response file names them in lower case
//   update first   one module replaced in the library as create wrote it
//   delete first   one module deleted from that library
//   update table   one module replaced in a library in table order (the
//                  library one update of the created one writes)
//   delete table   one module deleted from that library
// The four updates and deletions run twice: in a folder that holds little
// more than the library, and ("... beside") in a folder that also holds
// every object file, as a project keeps them. Run as root where mkfs.xfs
// is installed, the "beside" rows run a third time ("... xfs") on a small
// XFS file system mounted from a file, where copies can share blocks.
// The checks run on the library as create wrote it, beside its objects:
// --verify and --link against cat of the library, --commit of an update
// against the plain update followed by --verify of its NAME.tmp.
// Where installed, `ar` and `llvm-ar` run on the same object files in the
// same rounds: create an archive, replace one member, delete one member.
// Beside every krel run two floors are timed in the same rounds
// (krelfloor, beside krelbench): one copy_file_range of cat's input files
// into a file ("copy floor"), and the start of a static program that does
// nothing ("exec floor").
//
// Before every timed run its outputs (and an archive a peer changes in
// place) are removed or restored, outside the clock. Runs are interleaved:
// in each round the workloads start at another place, and the tools of a
// workload take turns at coming first. One warm-up round is not counted.
// The figures are medians; the ratios are medians of the ratios to the
// `cat` run of the same round; the load is the median of the one-minute
// load average taken before each round of the row. krel's peak RSS comes
// from wait4 of the child.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "benchio.h"
#include "corpus.h"

[[noreturn]] void krelbench::die(const std::string& what) {
  std::fprintf(stderr, "krelbench: %s\n", what.c_str());
  std::exit(2);
}

namespace {

using namespace krelbench;

void copyfile(const std::string& from, const std::string& to) {
  std::string data = readfile(from);
  std::remove(to.c_str());
  writefile(to, data);
}

long filesize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) die("cannot stat " + path);
  return long(st.st_size);
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// one way of doing a workload: its command line, what it writes (removed
// before it runs) and what has to be put back first
struct tool {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> outputs;
  std::string restore_from, restore_to;  // a file the tool changes in place
  std::string out;                       // its stdout, or "" for /dev/null
  std::vector<std::string> then;         // a second command, timed with the first
  bool iskrel = false;
  std::vector<double> ms, ratio;
  long maxrss_kb = 0;
};

struct workload {
  std::string name, dir;
  std::vector<tool> tools;  // tools[0] is cat
  std::vector<double> load;
};

// a run's outputs removed and its inputs put back, outside the clock
void prepare(const workload& w, const tool& t) {
  for (const auto& o : t.outputs) std::remove((w.dir + "/" + o).c_str());
  if (!t.restore_from.empty()) copyfile(t.restore_from, w.dir + "/" + t.restore_to);
}

tool catrun(std::vector<std::string> files) {
  tool t;
  t.name = "cat";
  t.argv = {"cat"};
  t.argv.insert(t.argv.end(), files.begin(), files.end());
  t.outputs = {"cat.out"};
  t.out = "cat.out";
  return t;
}

// what every krel row is timed with besides krel itself
struct rowtools {
  std::string krel;
  std::string other;  // KRELBENCH_OTHER: another krel build, or ""
  std::string floor;  // krelfloor, or "" when it is missing
};

// A row: krel with args (after the program's name) in dir against cat of
// catfiles, with the other build and the floors in the same rounds
// (through: the floor of a copy through a buffer as well). The outputs of
// a run of krel on the base name "bench" are removed before each of its
// runs; a row that changes a file in place sets restore_from and
// restore_to on its krel tools.
workload krelrow(const std::string& name, const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& catfiles, const rowtools& rt, bool through = false) {
  workload w{name, dir, {catrun(catfiles)}, {}};
  tool k;
  k.name = "krel";
  k.argv = {rt.krel};
  k.argv.insert(k.argv.end(), args.begin(), args.end());
  k.outputs = {"bench.tmp", "bench.nam", "bench.lst", "krel.out"};
  k.out = "krel.out";
  k.iskrel = true;
  w.tools.push_back(k);
  if (!rt.other.empty()) {
    k.name = "other";
    k.argv[0] = rt.other;
    w.tools.push_back(k);
  }
  if (!rt.floor.empty()) {
    tool c;
    c.name = "copy floor";
    c.argv = {rt.floor, "copy", "floor.out"};
    c.argv.insert(c.argv.end(), catfiles.begin(), catfiles.end());
    c.outputs = {"floor.out"};
    w.tools.push_back(c);
    // create changes every byte it writes: its floor goes through a buffer
    if (through) {
      c.name = "write floor";
      c.argv[1] = "write";
      w.tools.push_back(c);
    }
    tool e;
    e.name = "exec floor";
    e.argv = {rt.floor};
    w.tools.push_back(e);
  }
  return w;
}

// Each round runs every workload, starting at another one each round; in
// a workload the tools run in an order drawn afresh each round (from a
// fixed seed). Under a fixed rotation a tool always came after the same
// ones: right after another krel in its folder it finds the caches warm,
// first in its row it does not, and two copies of one binary differed by
// up to 8% on a row by that alone. Round 0 is a warm-up and is not counted.
void interleave(std::vector<workload>& w, int rounds) {
  int n = int(w.size());
  std::mt19937 draw(20261231);
  for (int r = 0; r <= rounds; r++) {
    for (int k = 0; k < n; k++) {
      auto& x = w[size_t((k + r) % n)];
      size_t nt = x.tools.size();
      double load[3] = {};
      if (r > 0 && getloadavg(load, 3) > 0) x.load.push_back(load[0]);
      std::vector<double> ms(nt);
      std::vector<size_t> order(nt);
      std::iota(order.begin(), order.end(), size_t(0));
      std::shuffle(order.begin(), order.end(), draw);
      for (size_t ti : order) {
        tool& t = x.tools[ti];
        prepare(x, t);
        result a = run(x.dir, t.argv, t.out.empty() ? nullptr : t.out.c_str());
        if (!ok(a)) die(t.name + " failed in " + x.name);
        if (!t.then.empty()) {
          result b = run(x.dir, t.then, "krel2.out");
          if (!ok(b)) die(t.name + " failed in " + x.name);
          a.ms += b.ms;
        }
        ms[ti] = a.ms;
        if (r > 0 && t.iskrel) t.maxrss_kb = std::max(t.maxrss_kb, a.maxrss_kb);
      }
      if (r == 0) continue;
      for (size_t ti = 0; ti < nt; ti++) {
        x.tools[ti].ms.push_back(ms[ti]);
        x.tools[ti].ratio.push_back(ms[ti] / ms[0]);
      }
    }
  }
}

// the directory of this program, where krelfloor lies beside it
std::string selfdir() {
  char b[4096];
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return "";
  std::string p(b, size_t(n));
  size_t cut = p.rfind('/');
  return cut == std::string::npos ? "" : p.substr(0, cut);
}

// a command run to its end, its output dropped: true when it succeeded
bool quiet(const std::vector<std::string>& args) { return ok(run("/", args, nullptr)); }

// A small XFS file system in a file, mounted for the "xfs" rows; unmounted
// and removed when the bench ends, however it ends.
std::string xfsmount, xfsimage;
void xfsdown() {
  if (!xfsmount.empty()) quiet({"umount", xfsmount});
  if (!xfsimage.empty()) std::remove(xfsimage.c_str());
  xfsmount.clear();
  xfsimage.clear();
}

// the mount point, or "" with the reason in why
std::string xfsup(const std::string& dir, long bytes, std::string* why) {
  if (geteuid() != 0) {
    *why = "not run as root";
    return "";
  }
  std::string mkfs = installed("mkfs.xfs");
  if (mkfs.empty()) {
    for (const char* d : {"/sbin/mkfs.xfs", "/usr/sbin/mkfs.xfs"})
      if (access(d, X_OK) == 0) mkfs = d;
    if (mkfs.empty()) {
      *why = "mkfs.xfs is not installed (Debian: xfsprogs)";
      return "";
    }
  }
  std::string img = dir + "/xfs.img", mnt = dir + "/xfs";
  std::remove(img.c_str());
  int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool sized = fd >= 0 && ftruncate(fd, off_t(bytes)) == 0;
  if (fd >= 0) close(fd);
  if (!sized) {
    *why = "cannot make " + img;
    return "";
  }
  xfsimage = img;
  mkdirs(mnt);
  if (!quiet({mkfs, "-q", "-f", "-m", "reflink=1", img})) {
    *why = "mkfs.xfs failed";
    xfsdown();
    return "";
  }
  if (!quiet({"mount", "-o", "loop", img, mnt})) {
    *why = "the loop mount failed";
    xfsdown();
    return "";
  }
  xfsmount = mnt;
  std::atexit(xfsdown);
  return mnt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: krelbench KREL MKOBJ DIR [MODULES [ROUNDS]]\n");
    return 2;
  }
  std::string krel = absolute(argv[1]), mkobj = absolute(argv[2]), dir = absolute(argv[3]);
  int modules = argc > 4 ? std::atoi(argv[4]) : 300;
  int rounds = argc > 5 ? std::atoi(argv[5]) : 12;
  // 305 modules make 930 entries, the most a library holds
  if (modules < 2 || modules > 305 || rounds < 1) die("MODULES must be 2..305, ROUNDS >= 1");

  std::vector<std::string> notes;
  rowtools rt{krel, "", ""};
  // KRELBENCH_OTHER=PATH: another krel build timed beside this one
  if (const char* other = std::getenv("KRELBENCH_OTHER")) rt.other = absolute(other);
  std::string floor = selfdir() + "/krelfloor";
  if (access(floor.c_str(), X_OK) == 0)
    rt.floor = floor;
  else
    notes.push_back("krelfloor is not beside krelbench: the floors are skipped");

  const std::string src = dir + "/objects";
  const std::string cr = dir + "/create", upc = dir + "/upper", ar = dir + "/ar", ck = dir + "/check",
                    cm = dir + "/commit";
  for (const auto& d : {dir, src, cr, upc, ar, ck, cm}) mkdirs(d);

  long objbytes = 0;
  std::string krp;
  std::vector<std::string> objs;
  std::vector<std::string> descs = krelbench::corpus(modules);
  for (int k = 0; k < modules; k++) {
    std::string desc = src + "/" + krelbench::modname(k) + ".desc";
    std::string obj = krelbench::modname(k) + ".obj";
    writefile(desc, descs[size_t(k)]);
    if (!ok(run(src, {mkobj, desc, obj}, nullptr))) die("mkobj failed on " + desc);
    objbytes += filesize(src + "/" + obj);
    objs.push_back(obj);
    krp += obj + "\r\n";
  }
  std::vector<std::string> upobjs;
  for (const auto& o : objs) {
    copyfile(src + "/" + o, cr + "/" + o);
    copyfile(src + "/" + o, upc + "/" + upper(o));
    copyfile(src + "/" + o, ar + "/" + o);
    copyfile(src + "/" + o, ck + "/" + o);
    copyfile(src + "/" + o, cm + "/" + o);
    upobjs.push_back(upper(o));
  }
  writefile(cr + "/bench.krp", krp);
  writefile(upc + "/bench.krp", krp);
  for (const auto& d : {cr, upc}) {
    std::remove((d + "/bench.krl").c_str());
    if (!ok(run(d, {krel, "bench"}, "krel.out"))) die("krel create failed in " + d);
  }

  // the module in the middle is replaced by itself, or deleted
  std::string one = objs[objs.size() / 2];
  std::string first = cr + "/bench.tmp";
  // a library in table order: what one update of the created library writes
  const std::string tablelib = dir + "/table.krl";
  {
    std::string t = dir + "/table";
    mkdirs(t);
    copyfile(first, t + "/bench.krl");
    copyfile(src + "/" + one, t + "/" + one);
    writefile(t + "/bench.krp", one + "\r\n");
    if (!ok(run(t, {krel, "bench"}, "krel.out"))) die("krel update failed");
    copyfile(t + "/bench.tmp", tablelib);
  }
  long libbytes = filesize(first);

  std::vector<workload> w;
  w.push_back(krelrow("create", cr, {"bench"}, objs, rt, true));
  w.push_back(krelrow("create upper", upc, {"bench"}, upobjs, rt, true));
  // the updates and deletions in folder base + suffix: beside every
  // object file, or with only the one the update reads
  auto updates = [&](const std::string& base, const std::string& suffix, bool beside) {
    struct shape {
      const char *name, *sub;
      bool table, del;
    };
    for (const shape& sh : {shape{"update first", "update-first", false, false},
                            shape{"delete first", "delete-first", false, true},
                            shape{"update table", "update-table", true, false},
                            shape{"delete table", "delete-table", true, true}}) {
      std::string d = base + "/" + sh.sub + suffix;
      mkdirs(d);
      copyfile(sh.table ? tablelib : first, d + "/bench.krl");
      if (beside)
        for (const auto& o : objs) copyfile(src + "/" + o, d + "/" + o);
      else
        copyfile(src + "/" + one, d + "/" + one);
      writefile(d + "/bench.krp", one + "\r\n");
      std::vector<std::string> args = {"bench"}, cat = {"bench.krl"};
      if (sh.del)
        args.push_back("-");
      else
        cat.push_back(one);
      std::string label = std::string(sh.name) + (suffix.empty() ? "" : suffix == "-beside" ? " beside" : " xfs");
      w.push_back(krelrow(label, d, args, cat, rt));
    }
  };
  updates(dir, "", false);
  updates(dir, "-beside", true);
  std::string why;
  // objects, library, krel's and cat's outputs of four folders, with room
  std::string xfs = xfsup(dir, std::max(320L << 20, 4 * (objbytes + 3 * libbytes) * 2), &why);
  if (!xfs.empty())
    updates(xfs, "-xfs", true);
  else
    notes.push_back("no xfs rows: " + why);

  // the checks, on the library as create wrote it, beside its objects
  copyfile(first, ck + "/bench.krl");
  copyfile(first, cm + "/bench.krl");
  copyfile(first, cm + "/created.krl");
  writefile(cm + "/bench.krp", one + "\r\n");
  w.push_back(krelrow("verify", ck, {"--verify", "bench"}, {"bench.krl"}, rt));
  w.push_back(krelrow("link", ck, {"--link", "bench"}, {"bench.krl"}, rt));
  // --commit of an update of one module against the plain update followed
  // by --verify of what it wrote
  {
    tool commit;
    commit.name = "krel";
    commit.argv = {krel, "--commit", "bench"};
    commit.outputs = {"bench.tmp", "bench.nam", "bench.lst", "krel.out", "bench.bak"};
    commit.out = "krel.out";
    commit.iskrel = true;
    commit.restore_from = cm + "/created.krl";
    commit.restore_to = "bench.krl";
    tool plain = commit;
    plain.name = "upd+ver";
    plain.iskrel = false;
    plain.out.clear();
    plain.argv = {krel, "bench"};
    plain.then = {krel, "--verify", "bench.tmp"};
    workload c{"commit", cm, {plain, commit}, {}};
    if (!rt.other.empty()) {
      tool o = commit;
      o.name = "other";
      o.argv[0] = rt.other;
      c.tools.push_back(o);
    }
    w.push_back(c);
  }

  // the peers on the same object files: an archive of all, one member
  // replaced, one deleted
  std::vector<workload> peers;
  for (const char* prog : {"ar", "llvm-ar"}) {
    std::string path = installed(prog);
    if (path.empty()) {
      notes.push_back(std::string(prog) + " is not installed: its rows are skipped");
      continue;
    }
    std::string a = std::string(prog) + ".a", base = ar + "/" + std::string(prog) + "-base.a";
    std::remove((ar + "/" + a).c_str());
    std::vector<std::string> args = {path, "rc", a};
    args.insert(args.end(), objs.begin(), objs.end());
    if (!ok(run(ar, args, nullptr))) die(std::string(prog) + " failed to create an archive");
    copyfile(ar + "/" + a, base);
    tool c;
    c.name = prog;
    c.argv = args;
    c.outputs = {a};
    tool r;
    r.name = prog;
    r.argv = {path, "r", a, one};
    r.restore_from = base;
    r.restore_to = a;
    tool d;
    d.name = prog;
    d.argv = {path, "d", a, one};
    d.restore_from = base;
    d.restore_to = a;
    tool ca = catrun({a, one}), cd = catrun({a});
    ca.restore_from = cd.restore_from = base;
    ca.restore_to = cd.restore_to = a;
    peers.push_back({std::string(prog) + " create", ar, {catrun(objs), c}, {}});
    peers.push_back({std::string(prog) + " replace", ar, {ca, r}, {}});
    peers.push_back({std::string(prog) + " delete", ar, {cd, d}, {}});
  }
  w.insert(w.end(), peers.begin(), peers.end());
  // KRELBENCH_ONLY=A,B: only the runs whose name begins with A or B
  if (const char* only = std::getenv("KRELBENCH_ONLY")) {
    std::string list = std::string(",") + only + ",";
    w.erase(std::remove_if(w.begin(), w.end(),
                           [&](const workload& x) {
                             for (size_t at = 0; (at = list.find(',', at)) != std::string::npos && at + 1 < list.size(); at++) {
                               size_t e = list.find(',', at + 1);
                               if (e > at + 1 && x.name.compare(0, e - at - 1, list, at + 1, e - at - 1) == 0) return false;
                             }
                             return true;
                           }),
            w.end());
  }
  if (w.empty()) die("no run is left");

  double load0[3] = {};
  getloadavg(load0, 3);
  interleave(w, rounds);
  double load1[3] = {};
  getloadavg(load1, 3);

  std::printf("krel bench: %d modules, objects %.2f MB, library %.2f MB (%ld bytes), %d rounds after a warm-up\n",
              modules, objbytes / 1e6, libbytes / 1e6, libbytes, rounds);
  std::printf("load average %.2f before, %.2f after\n", load0[0], load1[0]);
  std::printf("%-20s %-10s %9s %9s %9s %6s %14s\n", "run", "tool", "tool ms", "cat ms", "tool/cat", "load",
              "krel peak RSS");
  for (const auto& x : w)
    for (size_t ti = 1; ti < x.tools.size(); ti++) {
      const tool& t = x.tools[ti];
      std::printf("%-20s %-10s %9.2f %9.2f %8.2fx %6.2f", x.name.c_str(), t.name.c_str(), median(t.ms),
                  median(x.tools[0].ms), median(t.ratio), median(x.load));
      if (t.iskrel) std::printf(" %10.2f MiB", t.maxrss_kb / 1024.0);
      std::printf("\n");
    }
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  std::printf("(commit: against upd+ver, a plain update then --verify of its NAME.tmp, not cat;\n"
              " verify, link and commit on the library as create wrote it, beside its objects)\n");
  std::printf("(ms: medians; tool/cat: median of the ratios to cat of the same round; load: median\n"
              " of the one-minute load average at the row's rounds; every output removed before\n"
              " each run, outside the clock)\n");
  if (std::getenv("KRELBENCH_PAIRS"))
    for (const auto& x : w) {
      std::printf("%s (%s/cat ms):", x.name.c_str(), x.tools[1].name.c_str());
      for (size_t k = 0; k < x.tools[1].ms.size(); k++)
        std::printf(" %.1f/%.1f", x.tools[1].ms[k], x.tools[0].ms[k]);
      std::printf("\n");
    }
  return 0;
}
