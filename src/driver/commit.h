// Putting the new library in place after a clean run: NAME.tmp is read back
// and checked, flushed to disk, the old NAME.krl becomes NAME.bak, and
// NAME.tmp is renamed to NAME.krl in one step. At every moment NAME.krl is
// either the old library or the new one.
#pragma once

namespace krel {

// the checks of a written library image; null when it is sound, otherwise
// what is wrong with it
const char* libcheck(const char* path);
// 1 when NAME.krl is the new library; 0 after saying on stderr why NAME.krl
// was left as it was
int commitlib(const char* name);

}  // namespace krel
