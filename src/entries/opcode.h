// The operation codes of mbuf (the entry data buffers) and mobj (single
// entries). The numbers are the codes themselves: a caller may still pass
// any int, and an unknown one is reported ("MTNF"), so the functions take
// an int and these name the codes that exist. mobj knows create and delete
// only, mbuf all but delete.
#pragma once

namespace krel {

enum opcode : int {
  OP_LOAD = 1,     // from the entry's library file into the object space
  OP_SAVE = 2,     // to the library being built
  OP_RELEASE = 5,  // the entry's data given back
  OP_DELETE = 7,   // the entry marked deleted
  OP_CREATE = 9,   // a new entry, initialised
};

}  // namespace krel
