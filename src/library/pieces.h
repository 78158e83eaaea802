// A module as its library holds it: the "obj" entry's p-code header and
// symbol table, and the code blocks that get_pfnames lists from them. The
// options --procs, --verify and --extract read modules through here, with
// the same loading and listing as a run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcode/pcode.h"

namespace krel {

constexpr int PIECENAMESIZE = VN_NAMESIZE + 1;

struct piece {
  char name[PIECENAMESIZE];  // as the symbol table holds it (upper case)
  uint8_t symtype;
  uint16_t symidx;
  uint16_t off;  // from the buffer's start
  uint16_t len;
};

struct modinfo {
  uint16_t konst;   // end of the symbol table, start of the constants
  uint16_t length;  // the whole buffer
  uint16_t chksum;
  std::vector<piece> pieces;  // in symbol table order
};

// the "obj" entry i loaded (loadobjt) and read: 1, or 0 with the reason in
// why (messages of the loader and of get_pfnames are printed as in a run)
int modread(int i, modinfo& m, char* why, size_t nwhy);
// the entry holding a piece of module: the "sta" entry named like the
// module for the statics, else the "cod" entry named like the piece and
// belonging to the module, not its main code; -1 when there is none
int pieceentry(const char* module, const piece& p);
// the entry of type and name that belongs to module with that symidx, or
// with any but 0 when symidx < 0 (the scan numbers blocks from 1; 0 is the
// module's main code); -1 when there is none
int findmember(const char* type, const char* name, const char* module, int symidx);
// the copy of module entry i that the run-time side starts: the first "obj"
// entry of its name in its library, in table order
int firstcopy(int i);
// the module's main "cod" entry (named like it, symidx 0), or -1
int mainentry(const char* module);
// "statics", "expression" or "proc/func"
const char* piecekind(const piece& p);

}  // namespace krel
