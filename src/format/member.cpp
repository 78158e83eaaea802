#include "format/member.h"

#include <cstring>

namespace krel::libfmt {

bool ismember(const char* type) {
  // asked for every entry of a pass, often: compared in place
  auto is = [type](const char* t) { return type[0] == t[0] && type[1] == t[1] && type[2] == t[2] && !type[3]; };
  return is("cod") || is("sta");
}

bool ownedby(const char* type, const char* objname, const char* module) {
  return ismember(type) && std::strcmp(objname, module) == 0;
}

}  // namespace krel::libfmt
