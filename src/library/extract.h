// One module of a library written as a library of its own: its "obj"
// entry, then its code and statics entries in the order a run writes them,
// with their bytes and directory fields as they were.
#pragma once

namespace krel {

// writes the module whose "obj" entry is i to path (which must not exist);
// the number of entries written, or 0 after a reported failure, when no
// file is left behind
int extractmod(int i, const char* path);

}  // namespace krel
