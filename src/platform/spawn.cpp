#include "platform/spawn.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krel::dos {

namespace {

// this environment with the assignments of add put in, each name once
std::vector<std::string> environment(const std::vector<std::string>& add, char** base) {
  std::vector<std::string> env;
  auto name = [](const std::string& a) { return a.substr(0, a.find('=')); };
  for (char** e = base; e && *e; e++) {
    std::string v = *e;
    bool replaced = false;
    for (const std::string& a : add) replaced = replaced || name(a) == name(v);
    if (!replaced) env.push_back(v);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

}  // namespace

#ifdef _WIN32

muted::muted(int which) : fd(which) {
  std::fflush(fd == 1 ? stdout : stderr);
  saved = _dup(fd);
  int nul = _open("NUL", _O_WRONLY | _O_BINARY);
  if (nul >= 0) {
    _dup2(nul, fd);
    _close(nul);
  }
}

muted::~muted() {
  std::fflush(fd == 1 ? stdout : stderr);
  if (saved >= 0) {
    _dup2(saved, fd);
    _close(saved);
  }
}

namespace {

// one argument as the C runtime's command-line parser reads it back
std::string quoted(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + "\"";
}

HANDLE openout(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE inheritable(HANDLE h) {
  HANDLE d = nullptr;
  if (h && h != INVALID_HANDLE_VALUE)
    ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &d, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return d;
}

}  // namespace

int spawn(const std::vector<std::string>& argv, const spawnopts& o) {
  if (argv.empty()) return -1;
  std::string cmd;
  for (const std::string& a : argv) {
    if (!cmd.empty()) cmd += ' ';
    cmd += quoted(a);
  }
  std::string block;
  if (!o.env.empty()) {
    char* base = ::GetEnvironmentStringsA();
    std::vector<char*> vars;
    for (char* e = base; e && *e; e += std::strlen(e) + 1) vars.push_back(e);
    vars.push_back(nullptr);
    for (const std::string& v : environment(o.env, vars.data())) block += v + '\0';
    block += '\0';
    ::FreeEnvironmentStringsA(base);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(::GetStdHandle(STD_INPUT_HANDLE));
  si.hStdOutput = o.out.empty() ? inheritable(::GetStdHandle(STD_OUTPUT_HANDLE)) : openout(o.out);
  si.hStdError = o.err.empty()    ? inheritable(::GetStdHandle(STD_ERROR_HANDLE))
                 : o.err == o.out ? inheritable(si.hStdOutput)
                                  : openout(o.err);
  PROCESS_INFORMATION pi{};
  bool started = ::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0,
                                  block.empty() ? nullptr : block.data(), o.dir.empty() ? nullptr : o.dir.c_str(),
                                  &si, &pi);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (!started) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD rc = DWORD(-1);
  ::GetExitCodeProcess(pi.hProcess, &rc);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return int(rc);
}

#else

muted::muted(int which) : fd(which) {
  std::fflush(fd == 1 ? stdout : stderr);
  saved = ::dup(fd);
  int nul = ::open("/dev/null", O_WRONLY);
  if (nul >= 0) {
    ::dup2(nul, fd);
    ::close(nul);
  }
}

muted::~muted() {
  std::fflush(fd == 1 ? stdout : stderr);
  if (saved >= 0) {
    ::dup2(saved, fd);
    ::close(saved);
  }
}

namespace {

// the program a name without a "/" stands for, as a shell finds it
std::string onpath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string cand = (end > at ? dirs.substr(at, end - at) : ".") + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    at = end + 1;
  }
  return prog;
}

}  // namespace

int spawn(const std::vector<std::string>& argv, const spawnopts& o) {
  if (argv.empty()) return -1;
  std::string prog = onpath(argv[0]);
  std::vector<std::string> env = environment(o.env, environ);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // the files first, named from here; a pipe that closes on exec says
  // whether the program could be run
  int out = o.out.empty() ? -1 : ::open(o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = o.err.empty() || o.err == o.out ? -1 : ::open(o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int failed[2] = {-1, -1};
  bool ready = (o.out.empty() || out >= 0) && (o.err.empty() || o.err == o.out || err >= 0) &&
               ::pipe2(failed, O_CLOEXEC) == 0;
  std::fflush(nullptr);
  pid_t pid = ready ? ::fork() : -1;
  if (pid == 0) {
    // only async-signal-safe calls from here on
    bool ok = (out < 0 || ::dup2(out, 1) >= 0) && (err < 0 || ::dup2(err, 2) >= 0) &&
              (o.err.empty() || o.err != o.out || ::dup2(1, 2) >= 0) && (o.dir.empty() || ::chdir(o.dir.c_str()) == 0);
    if (ok) ::execve(prog.c_str(), args.data(), envp.data());
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(failed[1], &c, 1);
    ::_exit(127);
  }
  for (int fd : {out, err, failed[1]})
    if (fd >= 0) ::close(fd);
  if (pid < 0) {
    if (failed[0] >= 0) ::close(failed[0]);
    return -1;
  }
  char c;
  ssize_t n;
  while ((n = ::read(failed[0], &c, 1)) < 0 && errno == EINTR) {
  }
  ::close(failed[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  if (n > 0) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

#endif

}  // namespace krel::dos
