// Operations offered to a host over the registered libraries: the module
// of a procedure, and the removal of one library with all its entries.
#pragma once
#include <cstdint>

namespace krel {

constexpr int LOCNAMESIZE = 11;         // module name from locateobj: 10 characters
constexpr uint16_t UNLOADMARK = 30000;  // above every library number

// the module name of the "cod" entry fpp (lower-cased in place), or fpp
void locateobj(char* fpp, char* objn);
// forget library l: 0 when an entry of it is in use (nothing removed),
// else the number of libraries registered before
int unloadlib(int l);

}  // namespace krel
