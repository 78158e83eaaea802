/*
 * Runs a child program straight from an argument list and blocks until it ends, with one
 * implementation for Windows and one for POSIX. Both build the child's environment with the same
 * merge function, then set up its output files, start it and turn its end into one int. The
 * Windows side must also join the arguments into a single command line and keep track of the
 * handles the child inherits. Separately, a scoped object points stdout or stderr at the null
 * device and puts the saved descriptor back when it is destroyed.
 */
#include "platform/spawn.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/wide.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace krel::dos {

namespace {

// this environment with the assignments of add put in, each name once
std::vector<std::string> environment(const std::vector<std::string>& add, char** base) {
  std::vector<std::string> env;
  // Without '=', find gives npos and the whole string is the name. With A=1 and B=2 in base and
  // A=3 in add, the result is B=2, A=3.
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
  // Flushed before the switch, or text printed earlier but still buffered would be dropped too.
  std::fflush(fd == 1 ? stdout : stderr);
  saved = _dup(fd);
  int nul = _open("NUL", _O_WRONLY | _O_BINARY);
  if (nul >= 0) {
    _dup2(nul, fd);
    _close(nul);
  }
}

muted::~muted() {
  // What was buffered while muted must go to the null device before the old target returns, or it
  // would show up afterwards.
  std::fflush(fd == 1 ? stdout : stderr);
  if (saved >= 0) {
    _dup2(saved, fd);
    _close(saved);
  }
}

namespace {

// one argument as the C runtime's command-line parser reads it back
std::string quoted(const std::string& a) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    // Backslashes are special only before a quote: one before a quote becomes three, while those
    // before other characters stay as they are.
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + "\"";
}

HANDLE openout(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The copy is inheritable whatever the original was, and the caller must close it; null when there
// is no handle to copy.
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
  // names, arguments and the environment as the system holds them: UTF-16
  std::wstring wcmd = wide(cmd), block;
  if (!o.env.empty()) {
    wchar_t* base = ::GetEnvironmentStringsW();
    std::vector<std::string> held;
    for (wchar_t* e = base; e && *e; e += std::wcslen(e) + 1) held.push_back(utf8(e));
    ::FreeEnvironmentStringsW(base);
    std::vector<char*> vars;
    for (std::string& v : held) vars.push_back(v.data());
    vars.push_back(nullptr);
    for (const std::string& v : environment(o.env, vars.data())) block += wide(v) + L'\0';
    // Each entry ends in a null and one more ends the block: A=1, null, B=2, null, null.
    block += L'\0';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(::GetStdHandle(STD_INPUT_HANDLE));
  si.hStdOutput = o.out.empty() ? inheritable(::GetStdHandle(STD_OUTPUT_HANDLE)) : openout(o.out);
  // For a shared file the handle is duplicated, not opened again, so both streams advance one file
  // position and don't overwrite each other.
  si.hStdError = o.err.empty()    ? inheritable(::GetStdHandle(STD_ERROR_HANDLE))
                 : o.err == o.out ? inheritable(si.hStdOutput)
                                  : openout(o.err);
  PROCESS_INFORMATION pi{};
  std::wstring wdir = wide(o.dir);
  // Wine, started side by side many times, now and then fails a start that
  // works when tried again
  bool started = false;
  for (int tries = 0; !started && tries < 3; tries++) {
    if (tries) ::Sleep(100);
    // CreateProcessW may write into the command line, so it gets wcmd's own buffer.
    started = ::CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               block.empty() ? nullptr : block.data(), o.dir.empty() ? nullptr : wdir.c_str(), &si,
                               &pi);
  }
  // The child has its own inherited copies; these are closed whether or not it started.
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

int spawn(const std::vector<std::string>& argv, const spawnopts& o) {
  if (argv.empty()) return -1;
  std::vector<std::string> env = environment(o.env, environ);
  std::vector<char*> args, envp;
  // These pointers borrow from argv and env, which must stay unchanged until the spawn call
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // in this order: the files are named from here, then the folder changes
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  constexpr int OUTFLAGS = O_WRONLY | O_CREAT | O_TRUNC;
  int bad = 0;
  if (!o.out.empty()) bad |= ::posix_spawn_file_actions_addopen(&fa, 1, o.out.c_str(), OUTFLAGS, 0644);
  if (!o.err.empty())
    bad |= o.err == o.out ? ::posix_spawn_file_actions_adddup2(&fa, 1, 2)
                          : ::posix_spawn_file_actions_addopen(&fa, 2, o.err.c_str(), OUTFLAGS, 0644);
  if (!o.dir.empty()) bad |= ::posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  // Flushes every output stream, so that text already printed here comes before the child's on a
  // shared target.
  std::fflush(nullptr);
  pid_t pid = -1;
  bool started = !bad && ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0;
  ::posix_spawn_file_actions_destroy(&fa);
  if (!started) return -1;
  int st = 0;
  // A signal handled here can interrupt the wait, which is then taken up again.
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child killed by signal 9 gives 137.
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

#endif

}  // namespace krel::dos
