// What a run lost that the user did not ask to drop: an item "Not saved", a
// retained object not wholly written, an entry of the existing library left
// out. Recorded in every run; said on stderr, and turned into exit code 2,
// only under --strict, so a plain run prints and exits as it always has.
#pragma once
#include <cstdint>
#include <set>
#include <string>

namespace krel {

// what a run has lost so far
struct strictness {
  uint16_t lost = 0;
  std::set<std::string> modules;  // the modules of the new library
};

// records one loss: "krel: <what> <why>" on stderr under --strict
void strictlost(const char* what, const char* why);
// records every "cod" or "sta" entry of the table whose module has no "obj"
// entry: the retention pass walks modules only, so these are left out
void strictorphans();
// records module name as written to the new library by item (its file or
// entry name); a second module of a name already there is a loss
void strictmodule(const char* name, const char* item);
uint16_t strictcount();

}  // namespace krel
