// Shared test scaffolding, all in namespace krtest: a clean process state,
// scratch directories, runs of the krel command, and (from bytes.h) whole
// files and little-endian helpers. Library files are written by
// libfixture.h, p-code buffers built by pcbuf.h; both on top of these.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bytes.h"
#include "driver/reset.h"

namespace krtest {

namespace fs = std::filesystem;

// a fresh directory that is removed again when the test ends; its name is
// stem and six random characters (no "." in it: loadnam would read one as
// the start of the extension)
struct tempdir {
  fs::path path;
  explicit tempdir(const std::string& stem = "krel") {
    std::string tmpl = (fs::temp_directory_path() / (stem + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
    EXPECT_FALSE(path.empty()) << tmpl;
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  ~tempdir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct result {
  int rc;
  std::string out;
};

// runs the krel command in dir with the given arguments
inline result runkrel(const tempdir& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.path.string() + "' && '" KREL_BIN "' " + args + " > krel.out 2>&1";
  int st = std::system(cmd.c_str());
  result r{WEXITSTATUS(st), readtext(dir / "krel.out")};
  fs::remove(dir.path / "krel.out");
  return r;
}

struct result2 {
  int rc;
  std::string out, err;
};

// runs the krel command in dir with stdout and stderr kept apart; env holds
// assignments for the command's environment ("TZ=UTC X=1"). Both outputs
// are caught outside dir, so dir shows only what krel made.
inline result2 runkrel2(const tempdir& dir, const std::string& args, const std::string& env = "") {
  tempdir logs;
  std::string cmd = "cd '" + dir.path.string() + "' && env " + env + " '" KREL_BIN "' " + args + " > '" +
                    (logs / "out") + "' 2> '" + (logs / "err") + "'";
  int st = std::system(cmd.c_str());
  return {WEXITSTATUS(st), readtext(logs / "out"), readtext(logs / "err")};
}


// captures what the code under test prints on standard output
struct capture {
  capture() { testing::internal::CaptureStdout(); }
  std::string text() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// every test starts from a freshly loaded program
class fresh : public testing::Test {
 protected:
  void SetUp() override { krel::reset(); }
  void TearDown() override { krel::reset(); }
};

}  // namespace krtest
