// The library file: a 26-byte little-endian header, the entries' data back
// to back, a directory of one text line per entry (nine blank-separated
// fields, CR LF), and a list area. Also the registry of library files.
#pragma once
#include <cstdint>
#include <cstdio>

#include "format/dirline.h"
#include "format/libhead.h"

namespace krel {

constexpr int LIBNAMESIZE = 60;  // name buffer of loadnam: 59 characters

extern libhead header;      // the header of the library being written
extern std::FILE* file;     // the one input stream on a library file
extern std::FILE* outfile;  // NAME.tmp, the library image being written
extern std::FILE* nam;      // NAME.nam, the contents report
extern std::FILE* lst;      // NAME.lst, the procedure report
extern char** objf;         // library file names; slot 0 holds none
extern int16_t objfl;       // registered library files
extern char* objlst;        // run-time list text: "#", library number, text ...
extern int16_t lenlst;      // its length with the zero byte

void writehead(const libhead& h, std::FILE* f);
// the header at the stream's position; 0 after BADLIB when it is not of this
// version (a short file reads as 0xFF bytes)
int readhead(libhead& h, std::FILE* f);
int loadnam(const char* filename);
// loadnam, except that a path whose last component has an extension stays
// registered under that very name, so every entry's data are read from the
// file whose directory was read
int loadpath(const char* path);
// no library registered, the input stream closed, the output streams and
// the header forgotten (a run's end has closed those); with the state of
// the entry data buffers and of the library check
void library_reset();

}  // namespace krel
