#include "format/member.h"

#include <cstring>

namespace krel::libfmt {

bool ismember(const char* type) { return std::strcmp(type, "cod") == 0 || std::strcmp(type, "sta") == 0; }

bool ownedby(const char* type, const char* objname, const char* module) {
  return ismember(type) && std::strcmp(objname, module) == 0;
}

}  // namespace krel::libfmt
