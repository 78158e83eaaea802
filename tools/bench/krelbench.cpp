// krelbench KREL MKOBJ DIR [MODULES [ROUNDS]]: the librarian against `cat`.
//
// Writes a deterministic corpus of MODULES object modules (2 to 40 KB, three
// entries each: "obj", one "cod", "sta") with mkobj into DIR, then times
// create (all modules), update (one module replaced) and delete (one module
// deleted), each run paired with `cat` of the same input bytes into a file.
// Pairs are interleaved in a balanced order (see the main loop), one
// warm-up round is not counted; the figures are medians of the pair-by-pair
// ratios. krel's peak RSS comes from wait4 of
// the child itself.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

struct result {
  double ms;
  long maxrss_kb;
  int status;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "krelbench: %s\n", what.c_str());
  std::exit(2);
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// runs argv in dir with stdout to out (or /dev/null), stderr to /dev/null
result run(const std::string& dir, const std::vector<std::string>& args, const char* out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  double t0 = now_ms();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int fd = out ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
    int nul = open("/dev/null", O_WRONLY);
    if (fd < 0 || nul < 0) _exit(126);
    dup2(fd, 1);
    dup2(nul, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  double t1 = now_ms();
  return {t1 - t0, ru.ru_maxrss, status};
}

void writefile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    die("cannot write " + path);
}

void copyfile(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) die("cannot read " + from);
  std::string data;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) data.append(buf, n);
  std::fclose(in);
  writefile(to, data);
}

long filesize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) die("cannot stat " + path);
  return long(st.st_size);
}

void mkdirs(const std::string& d) {
  if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + d);
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) die("getcwd failed");
  return std::string(cwd) + "/" + p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string modname(int k) {
  char b[16];
  std::snprintf(b, sizeof b, "M%04d", k);
  return b;
}

// the description of module k: main code, one procedure of the module's
// size, statics and a constant
std::string describe(int k, uint32_t size) {
  char b[512];
  std::string m = modname(k);
  unsigned code = size > 600 ? size - 600 : 1;
  std::snprintf(b, sizeof b,
                "module %s\n"
                "seg P%04d 00*22 5A*%u FF\n"
                "seg STATICS 00*22 31 32 FF\n"
                "sym %s$MOD 1\n"
                "sym P%04d 1 seg 1\n"
                "sym STATICS$ 2 seg 2\n"
                "const num 1.5 5 2\n",
                m.c_str(), k, code, m.c_str(), k);
  return b;
}

struct workload {
  const char* name;
  std::string dir;
  std::vector<std::string> krel, cat;
  std::vector<double> ratio, kms, cms;
  long maxrss_kb = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: krelbench KREL MKOBJ DIR [MODULES [ROUNDS]]\n");
    return 2;
  }
  std::string krel = absolute(argv[1]), mkobj = absolute(argv[2]), dir = absolute(argv[3]);
  int modules = argc > 4 ? std::atoi(argv[4]) : 300;
  int rounds = argc > 5 ? std::atoi(argv[5]) : 12;
  if (modules < 2 || modules > 300 || rounds < 1) die("MODULES must be 2..300, ROUNDS >= 1");

  std::string cr = dir + "/create", up = dir + "/update", de = dir + "/delete";
  mkdirs(dir);
  mkdirs(cr);
  mkdirs(up);
  mkdirs(de);

  // the corpus: sizes from a fixed linear congruential sequence
  uint32_t seed = 12345;
  long objbytes = 0;
  std::string krp;
  std::vector<std::string> objs;
  for (int k = 1; k <= modules; k++) {
    seed = seed * 1103515245u + 12345u;
    uint32_t size = 2048 + (seed >> 8) % (40960 - 2048 + 1);
    std::string desc = dir + "/" + modname(k) + ".desc";
    // lower-case file names, as the response file's items are read: the
    // case-insensitive directory search is not part of the measurement
    std::string obj = modname(k) + ".obj";
    obj[0] = 'm';
    writefile(desc, describe(k, size));
    result r = run(cr, {mkobj, desc, obj}, nullptr);
    if (r.status != 0) die("mkobj failed on " + desc);
    objbytes += filesize(cr + "/" + obj);
    objs.push_back(obj);
    krp += obj + "\r\n";
  }
  writefile(cr + "/bench.krp", krp);
  if (run(cr, {krel, "bench"}, "krel.out").status != 0) die("krel create failed");
  copyfile(cr + "/bench.tmp", up + "/bench.krl");
  copyfile(cr + "/bench.tmp", de + "/bench.krl");
  // the module in the middle is replaced by itself, or deleted
  std::string one = objs[objs.size() / 2];
  copyfile(cr + "/" + one, up + "/" + one);
  writefile(up + "/bench.krp", one + "\r\n");
  writefile(de + "/bench.krp", one + "\r\n");
  long libbytes = filesize(up + "/bench.krl");

  std::vector<workload> w(3);
  w[0].name = "create";
  w[0].dir = cr;
  w[0].krel = {krel, "bench"};
  w[0].cat = {"cat"};
  for (const auto& o : objs) w[0].cat.push_back(o);
  w[1].name = "update";
  w[1].dir = up;
  w[1].krel = {krel, "bench"};
  w[1].cat = {"cat", "bench.krl", one};
  w[2].name = "delete";
  w[2].dir = de;
  w[2].krel = {krel, "bench", "-"};
  w[2].cat = {"cat", "bench.krl"};

  double load0[3] = {};
  getloadavg(load0, 3);
  for (int r = 0; r <= rounds; r++) {
    // A cycle of six rounds: each workload comes at each place twice, once
    // with krel first and once with cat first, and a run follows the same
    // tool's run of the workload before it, so that neither tool always
    // runs right after the other one's heaviest run (the writing-back of
    // what it wrote costs whoever comes next).
    int c = (r + 5) % 6;
    for (int k = 0; k < 3; k++) {
      auto& x = w[(k + c) % 3];
      result a, b;
      if ((c / 3 + k) % 2 == 0) {
        a = run(x.dir, x.krel, "krel.out");
        b = run(x.dir, x.cat, "cat.out");
      } else {
        b = run(x.dir, x.cat, "cat.out");
        a = run(x.dir, x.krel, "krel.out");
      }
      if (!WIFEXITED(a.status) || WEXITSTATUS(a.status) != 0)
        die(std::string("krel failed in ") + x.name);
      if (!WIFEXITED(b.status) || WEXITSTATUS(b.status) != 0)
        die(std::string("cat failed in ") + x.name);
      if (r == 0) continue;  // warm-up
      x.kms.push_back(a.ms);
      x.cms.push_back(b.ms);
      x.ratio.push_back(a.ms / b.ms);
      x.maxrss_kb = std::max(x.maxrss_kb, a.maxrss_kb);
    }
  }
  double load1[3] = {};
  getloadavg(load1, 3);

  std::printf("krel bench: %d modules, objects %.2f MB, library %.2f MB, %d rounds after a warm-up\n",
              modules, objbytes / 1e6, libbytes / 1e6, rounds);
  std::printf("load average %.2f before, %.2f after\n", load0[0], load1[0]);
  std::printf("%-8s %10s %10s %10s %14s\n", "run", "krel ms", "cat ms", "krel/cat", "krel peak RSS");
  for (const auto& x : w)
    std::printf("%-8s %10.2f %10.2f %9.2fx %10.2f MiB\n", x.name, median(x.kms), median(x.cms),
                median(x.ratio), x.maxrss_kb / 1024.0);
  std::printf("(ms: medians; krel/cat: median of the pair-by-pair ratios)\n");
  if (std::getenv("KRELBENCH_PAIRS"))
    for (const auto& x : w) {
      std::printf("%s pairs (krel/cat ms):", x.name);
      for (size_t k = 0; k < x.kms.size(); k++) std::printf(" %.1f/%.1f", x.kms[k], x.cms[k]);
      std::printf("\n");
    }
  return 0;
}
