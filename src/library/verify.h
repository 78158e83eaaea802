// Checks of a whole library that loadnam has accepted: the header against
// the file, every directory line, where every entry's data lies, the
// entries of each module against its p-code header and symbol table, and
// the checksum of every module whose buffer the library holds whole.
// Every problem is one message on standard output in the usual form.
#pragma once

#include <cstdint>
#include <vector>

#include "format/libhead.h"

namespace krel {

struct verifycount {
  int entries;
  int modules;
  int checked;   // modules whose checksum was checked
  int problems;
  int warnings;
};

// checks the library registered last (its file is path); the counts of
// what was found
verifycount verifylib(const char* path);

// A library file as the checks read it: its header, and its bytes from the
// directory on (all of them, from tailat 0, when the header does not place
// the directory inside the file); the entries' data are not read. False
// when the file cannot be read.
bool readimage(const char* path, uint8_t head[LIBHEADSIZE], std::vector<uint8_t>& tail, long* tailat, long* size);

}  // namespace krel
