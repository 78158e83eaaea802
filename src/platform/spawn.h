// Running another program and waiting for it, with no shell in between, and
// silencing this one's stdout or stderr: for the tests and tools that drive krel as a
// user would.
#pragma once
#include <string>
#include <vector>

namespace krel::dos {

struct spawnopts {
  std::string dir;               // its working directory; empty: this one's
  std::vector<std::string> env;  // NAME=VALUE added to (or replacing in) this environment
  std::string out, err;          // files for its stdout and stderr; empty: this one's,
                                 // err the same as out: both into the one file
};

// runs argv[0] (a path, or a name looked up on PATH) with the arguments
// argv[1]...: its exit code, or -1 when it could not be started (128 plus
// the signal when one ended it)
int spawn(const std::vector<std::string>& argv, const spawnopts& o = {});

// While one exists, what this process writes to its standard stream fd
// (1 stdout, 2 stderr) is dropped.
class muted {
 public:
  explicit muted(int fd);
  ~muted();
  muted(const muted&) = delete;
  muted& operator=(const muted&) = delete;

 private:
  int fd, saved;
};

}  // namespace krel::dos
