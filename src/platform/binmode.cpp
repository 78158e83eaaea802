// Binary mode for every stream of a Windows program, the standard ones
// included: what it writes is what lands in the file or the pipe, and text
// files carry their CR LF themselves. Linked as an object of its own into
// every program of the project (nothing refers to it).
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>

namespace {

struct binarymode {
  binarymode() {
    _fmode = _O_BINARY;
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} binarymode_;

}  // namespace
#endif
