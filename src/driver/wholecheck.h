// The whole check of a library file: every check of the file and of its
// modules (verifylib), then every procedure linked as the run-time side
// links it, quietly, with every memory access checked: what --link refuses
// is a problem of the library. --verify gives it for NAME.krl; --commit
// asks it of NAME.tmp before putting it in place.
#pragma once

#include <memory>
#include <string>

#include "library/verify.h"

namespace krel {

// Before start-up (c_main): the block check on and the built-in host
// attached; false when the host cannot be had.
bool wholeprepare();
// Registers the library as f(arg) does (loadnam, with accesses checked):
// false when it cannot be read (its messages said) or touched memory
// outside the live blocks.
bool wholeopen(bool (*f)(void*), void* arg);
class piecepass;
// The check's second session, made at once: it registers the library at
// path on a thread of its own, so a caller that makes it before registering
// the library itself has the two registrations side by side.
struct wholeahead {
  explicit wholeahead(const char* at);
  ~wholeahead();
  wholeahead(const wholeahead&) = delete;
  wholeahead& operator=(const wholeahead&) = delete;
  std::string path;
  std::unique_ptr<piecepass> p;
};
// checks the library registered (library 1, its file path), with the
// second session made ahead for that path if there is one; a procedure
// that does not link, a stray access and a refused unload count as problems
verifycount wholecheck(const char* path, wholeahead* ahead = nullptr);

}  // namespace krel
