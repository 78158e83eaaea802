// Module descriptions (mkobj's format) shared by the tests that build
// libraries with the librarian itself.
#pragma once

namespace krtest {

// two procedures, a symbol without code, statics and a constant: an "obj"
// entry, two "cod" entries and a "sta" entry when scanned
inline const char* const progdesc = R"(
module prog
seg PROG 10*30
seg CALC 20*12
seg STATS 30*8
sym MODULE 1          # record 0 is never listed
sym PROG 1 seg 1
sym CALC 1 seg 2
sym X 0
sym STATICS$ 2 seg 3
const num 3.5
)";

// stored whole with an expression: its piece has no code header to fill
inline const char* const exprdesc = R"(
module rex
seg REX 00*22 40*6
expr 41 42 43
sym REX$M 1
sym REX 1 seg 1
sym $1 1 expr
)";

// prog again with every block the run-time side starts long enough for its
// code header (PROG and CALC of one byte value, so that data moved by a byte
// within them read the same), and a module tax of two procedures made so: every
// procedure of a library of them links, so --verify and --commit pass it
inline const char* const linkprogdesc = R"(
module prog
seg PROG 10*52
seg CALC 10*34
seg STATS 30*30
sym MODULE 1
sym PROG 1 seg 1
sym CALC 1 seg 2
sym X 0
sym STATICS$ 2 seg 3
const num 3.5
)";
inline const char* const linktaxdesc = R"(
module tax
seg TAX 00*22 01*30
seg CALC 00*22 02*10
sym TAX$M 1
sym TAX 1 seg 1
sym CALC 1 seg 2
)";

}  // namespace krtest
