// What the benchmark tools share: running a program, files and folders,
// the median, finding an installed program. Each tool defines die, which
// says the failure under its own name and ends it.
#pragma once
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace krelbench {

// Must not return: readfile, for one, goes on to use its file pointer right after the check that
// calls this.
[[noreturn]] void die(const std::string& what);

// status is the raw wait status, not an exit code; ok decodes it.
struct result {
  double ms;
  long maxrss_kb;
  int status;
};

inline double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// runs argv in dir with stdout to out (or /dev/null), stderr to /dev/null
inline result run(const std::string& dir, const std::vector<std::string>& args, const char* out = nullptr) {
  // These pointers borrow from args, which outlives the call; execvp needs the null entry at the
  // end.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  double t0 = now_ms();
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // The folder changes before out is opened, so a relative out lands in dir. Failures leave
    // through _exit, which does not flush stdio buffers copied from the parent.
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
  // wait4 reports the usage of this one child, where getrusage would mix in earlier ones. The time
  // spans fork to exit, program start included.
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  double t1 = now_ms();
  return {t1 - t0, ru.ru_maxrss, status};
}

inline bool ok(const result& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

inline void writefile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, since buffered bytes may fail only when flushed there.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    die("cannot write " + path);
}

inline std::string readfile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) die("cannot read " + path);
  std::string data;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  return data;
}

inline void mkdirs(const std::string& d) {
  if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) die("cannot create " + d);
}

// Needed for paths handed to run, whose child changes folder before it uses them.
inline std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) die("getcwd failed");
  return std::string(cwd) + "/" + p;
}

// Takes a copy because sorting reorders it. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; no values give
// 0.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// the program's path when it is installed, or ""
inline std::string installed(const char* prog) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound includes dirs.size() so that an empty last entry is still tried: in "/bin:" at
  // becomes 5, the length, and d is empty, meaning the current folder.
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string p = (d.empty() ? "." : d) + "/" + prog;
    if (access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

}  // namespace krelbench
