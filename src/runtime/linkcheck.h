// The link check (krel --link): with the built-in host attached and a
// library registered, every procedure asked for gets its first call through
// the hooks, so that it is linked on demand exactly as at run time; then
// everything is released and the library unloaded. Memory accesses outside
// live blocks are faults of the library and end the check.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mem.h"

namespace krel {

constexpr int LINKOK = 0;
constexpr int LINKFAILED = 2;

// Before start-up: the block check on, its faults taken back to the check,
// the built-in host attached. False when the host cannot be had.
bool linkprepare();
// The procedures a check links by default: every "cod" entry of a
// procedure or function (not an expression, "$n"), and the main code entry
// of a module stored whole (it has no procedure entries), in table order.
std::vector<std::string> linkdefault();
// What one link loaded: an entry by type, name and length.
struct linkloaded {
  std::string type, name;
  uint16_t len;
};
// One procedure's first call: linked or why not, what it loaded, how many
// modules it started.
struct linkresult {
  std::string name;
  bool linked;
  std::string reason;  // "" when linked
  std::vector<linkloaded> loaded;
  int started;
  std::vector<std::string> released;  // linked procedures released to make room
};
struct linkreport {
  std::vector<linkresult> results;
  int linked, started;
  long peak, space;  // object-space bytes: the most one link needed, all of it
};

// Links each name of procs in turn and prints a line for each, then a
// summary for the library at path; releases and unloads library 1. With
// report, prints nothing of its own and fills report instead. The exit
// code: LINKOK when all linked, else LINKFAILED.
int linkcheck(const char* path, const std::vector<std::string>& procs, linkreport* report = nullptr);

// Runs f under a fault guard: an access the memory refused on the way (none
// is made after it) is reported as a fault of the library while doing what
// (a procedure's name). True when f ran without one.
bool linkguard(const char* what, void (*f)(void*), void* arg);

}  // namespace krel
