// Opt-in options: leading arguments that begin with "--", read before the
// command line of a run. A run without them behaves, prints and exits
// exactly as it always has; what the options add is said on stderr, except
// the outputs they exist for (help, version and the listings of a library).
#pragma once
#include <cstdint>

namespace krel {

enum class optmode { run, help, version, list, procs, verify, extract, link };

struct runopts {
  optmode mode = optmode::run;
  bool strict = false;  // exit 2 when the run lost anything not asked for
  bool commit = false;  // replace NAME.krl by NAME.tmp after a clean run
  bool json = false;    // an inspection listing as one JSON document
  uint16_t space = 100;  // kilobytes of the object space of a check
};

constexpr uint16_t SPACEMAX = 640;  // the conventional memory below 0xA000

// Reads the leading options of argv into opts. Returns the index of the
// first argument of the command line, or -1 after reporting an unknown or
// conflicting option on stderr (also --json with anything but --list,
// --procs, --verify or --link, and --space with anything but --verify,
// --link or --commit).
int readopts(int argc, char** argv);
// true when arg is one of the leading options, written out in full
bool isoption(const char* arg);

}  // namespace krel
