// The checks of a whole library image that need nothing but its bytes: the
// header against the file's size, every directory line, the number of
// lines, where each line puts its data. --verify reports every finding,
// --commit's check of NAME.tmp refuses at the first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krel::libfmt {

enum class flaw {
  shortfile,  // fewer bytes than a header
  version,    // not 21
  pobj,       // the directory outside the file
  plst,       // the list area before the directory or outside the file
  lenlst,     // the list area does not end where the file does
  toomany,    // more entries than a table holds
  unended,    // a directory line without CR LF
  line,       // a directory line as krel would not write it
  outside,    // a line's data outside the data area
  numobj,     // numobj is not the number of lines
};

// one finding with --verify's parameters (p1 names the field or the line)
struct finding {
  flaw what;
  std::string p1, p2;
};

// the data of an entry lie inside the data area, 26 up to pobj
bool datainside(long fpointer, long len, long pobj);
// every finding in the image of size bytes, header first, then the lines
// in file order; maxentries is the table's limit
std::vector<finding> checkimage(const uint8_t* b, size_t size, long maxentries);
// the same checks where only the header and the bytes from tailat to the
// end are at hand, the image being size bytes long; tailat must not lie
// past the header's pobj (the whole image, tailat 0, otherwise)
std::vector<finding> checkimage(const uint8_t* head, const uint8_t* tail, long tailat, size_t size,
                                long maxentries);

}  // namespace krel::libfmt
