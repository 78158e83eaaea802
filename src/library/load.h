// The library file: a 26-byte little-endian header, the entries' data back
// to back, a directory of one text line per entry (nine blank-separated
// fields, CR LF), and a list area. Also the registry of library files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "format/dirline.h"
#include "format/libhead.h"
#include "library/verify.h"

namespace krel {

constexpr int LIBNAMESIZE = 60;  // name buffer of loadnam: 59 characters

// One session's library files: those registered, the streams, the library
// being written, and the check of a library running.
struct registry {
  libhead header{};            // the header of the library being written
  std::FILE* file = nullptr;     // the one input stream on a library file
  std::FILE* outfile = nullptr;  // NAME.tmp, the library image being written
  std::FILE* nam = nullptr;      // NAME.nam, the contents report
  std::FILE* lst = nullptr;      // NAME.lst, the procedure report
  char** objf = nullptr;         // library file names; slot 0 holds none
  int16_t objfl = 0;             // registered library files
  char* objlst = nullptr;        // run-time list text: "#", library number, text ...
  int16_t lenlst = 0;            // its length with the zero byte
  std::string opened;            // the name the last loadnam opened
  std::unique_ptr<char[]> dirbuf;  // where a directory is read, made on the first read
  verifycount tally{};           // the counts of the library check running
};
// the library files of the session this thread runs in
registry& libs();

void writehead(const libhead& h, std::FILE* f);
// the header at the stream's position; 0 after BADLIB when it is not of this
// version (a short file reads as 0xFF bytes)
int readhead(libhead& h, std::FILE* f);
int loadnam(const char* filename);
// loadnam, except that a path whose last component has an extension stays
// registered under that very name, so every entry's data are read from the
// file whose directory was read
int loadpath(const char* path);
// a session's end: the streams closed, the names and texts freed
void libraryfree(registry& r);

}  // namespace krel
