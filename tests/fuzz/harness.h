// The fuzz harness: the librarian run in-process on hostile bytes, with the
// properties every run must keep. Shared by the libFuzzer targets and by the
// replay of the regression inputs in the unit tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"

namespace krtest::fuzz {

using krtest::bytes;

// a broken property: by default printed and aborted (a finding of the
// fuzzer); the replay installs a hook that throws instead
extern void (*onbroken)(const std::string& what);

// one whole run of the librarian in directory dir with the given command line
// arguments (after "krel"); its exit code, with stdout thrown away
int run(const std::string& dir, const std::vector<std::string>& args);

// the three targets: bytes as an object file, as NAME.krl, as response and
// scan-list text (split at the first NUL byte)
void object(const uint8_t* data, size_t size);
void library(const uint8_t* data, size_t size);
void text(const uint8_t* data, size_t size);

// bytes as NAME.krl through --verify, an update with an empty response file
// under --strict, --commit and --link: what --verify passes the update keeps
// whole, --commit installs and --link links; what the update cannot read
// nobody passes; what --commit installs links and is what the update keeps
// whole
void rule(const uint8_t* data, size_t size);

// bytes as a sequence of calls of the public library (include/krel/runtime.h)
// and their arguments, on a library of the example modules: no call ends
// the process or touches memory outside the session's, every failure is a
// code and a message, every use a call takes is given back (the libraries
// unload, the session closes), and a new session then behaves as a fresh one
void api(const uint8_t* data, size_t size);

// the target of a name ("object", "library", "text", "rule", "api"), or null
using targetfn = void (*)(const uint8_t*, size_t);
targetfn target(const std::string& name);

// the entries of a library as krel writes it, sorted, each as one text of
// every directory field but the offset, then its data; empty, with the
// reason in why, when the library breaks that form (numobj out of step with
// the directory lines among it)
std::vector<std::string> entries(const bytes& lib, std::string* why);

// the example modules, built from their descriptions
bytes module(const std::string& descname);
// a directory of the harness's own of that name, kept until the exit
std::string place(const std::string& name);

}  // namespace krtest::fuzz

// the fuzz targets and the replay name the harness krfuzz::
namespace krfuzz = krtest::fuzz;
