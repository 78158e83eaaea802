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

}  // namespace krtest
