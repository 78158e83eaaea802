// Shared test scaffolding, all in namespace krtest: a clean process state,
// scratch directories, runs of the krel command, and (from bytes.h) whole
// files and little-endian helpers. Library files are written by
// libfixture.h, p-code buffers built by pcbuf.h; both on top of these.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "bytes.h"
#include "platform/guard.h"
#include "platform/spawn.h"
#include "driver/run.h"

namespace krtest {

namespace fs = std::filesystem;

// a fresh directory that is removed again when the test ends; its name is
// stem and six random characters (no "." in it: loadnam would read one as
// the start of the extension)
struct tempdir {
  fs::path path;
  explicit tempdir(const std::string& stem = "krel") : path(uniquedir(fs::temp_directory_path(), stem)) {
    EXPECT_FALSE(path.empty()) << stem;
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  ~tempdir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// the words of a line, split at white space (no quoting: no shell reads
// a command line)
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  for (size_t at = 0; (at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos;) {
    size_t end = line.find_first_of(" \t\r\n", at);
    w.push_back(line.substr(at, end - at));
    at = end;
  }
  return w;
}

// the commands under test as absolute paths, fixed as the test program
// starts: a test may change the working directory, and Windows resolves a
// path without a drive against the current one
inline const std::string krelbin = fs::absolute(KREL_BIN).string();
inline const std::string mkobjbin = fs::absolute(MKOBJ_BIN).string();

// argv run in dir, with env's NAME=VALUE assignments, stdout and stderr
// into the files out and err (the same file when they are the same)
inline int runin(const fs::path& dir, const std::vector<std::string>& argv, const std::string& out,
                 const std::string& err, const std::vector<std::string>& env = {}) {
  return krel::dos::spawn(argv, {dir.string(), env, out, err});
}

// A folder with a small file system of its own (made by mkfs, of a
// megabytes) mounted on it, where the system lets a test make one (root,
// the mkfs, loop devices). mounted says whether it is; unmounted again
// when the test ends.
struct loopdir {
  tempdir d{"krelloop"}, img{"krelimg"};
  bool mounted = false;
  loopdir(const std::vector<std::string>& mkfs, unsigned megabytes) {
#ifndef _WIN32
    if (::geteuid() != 0) return;
    std::string image = img / "fs.img";
    { std::ofstream f(image, std::ios::binary); }
    std::error_code ec;
    fs::resize_file(image, uintmax_t(megabytes) << 20, ec);
    std::vector<std::string> argv = mkfs;
    argv.push_back(image);
    mounted = !ec && runin(img.path, argv, img / "out", img / "out") == 0 &&
              runin(img.path, {"mount", "-o", "loop", image, d.path.string()}, img / "out", img / "out") == 0;
#else
    (void)mkfs, (void)megabytes;
#endif
  }
  loopdir(const loopdir&) = delete;
  loopdir& operator=(const loopdir&) = delete;
  ~loopdir() {
    if (mounted) runin(img.path, {"umount", d.path.string()}, img / "out", img / "out");
  }
};
// XFS (mkfs.xfs of Debian's xfsprogs): there copies can share the blocks they copy
struct xfsdir : loopdir {
  xfsdir() : loopdir({"mkfs.xfs", "-q", "-f"}, 320) {}
};
constexpr const char* noxfs = "no XFS can be mounted here (needs root, mkfs.xfs of xfsprogs and loop devices)";

struct result {
  int rc;
  std::string out;
};

// runs the krel command in dir with the given arguments, both outputs in one
inline result runkrel(const tempdir& dir, const std::string& args) {
  std::vector<std::string> argv = words(args);
  argv.insert(argv.begin(), krelbin);
  std::string log = dir / "krel.out";
  result r{runin(dir.path, argv, log, log), readtext(log)};
  fs::remove(log);
  return r;
}

struct result2 {
  int rc;
  std::string out, err;
};

// runs the krel command in dir with stdout and stderr kept apart; env holds
// assignments for the command's environment ({"TZ=UTC", "X=1"}). Both
// outputs are caught outside dir, so dir shows only what krel made.
inline result2 runkrel2(const tempdir& dir, const std::string& args, const std::vector<std::string>& env) {
  tempdir logs;
  std::vector<std::string> argv = words(args);
  argv.insert(argv.begin(), krelbin);
  int rc = runin(dir.path, argv, logs / "out", logs / "err", env);
  return {rc, readtext(logs / "out"), readtext(logs / "err")};
}
// the same with the assignments in one line ("TZ=UTC X=1"), values without blanks
inline result2 runkrel2(const tempdir& dir, const std::string& args, const std::string& env = "") {
  return runkrel2(dir, args, words(env));
}

// captures what the code under test prints on standard output
struct capture {
  capture() { testing::internal::CaptureStdout(); }
  std::string text() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// The session the code under test runs in, bound to the test's thread
// until the next reset.
struct testsession {
  krel::librun r;
  krel::binding bound{r.states()};
};
inline std::unique_ptr<testsession> current;
// a fresh run, as a freshly loaded program has it: its session, and the
// lock and staged files of an earlier run forgotten
inline void reset() {
  current.reset();
  current = std::make_unique<testsession>();
  krel::dos::guard_reset();
}

// every test starts from a freshly loaded program
class fresh : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

}  // namespace krtest
