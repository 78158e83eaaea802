#include "driver/strict.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "driver/options.h"
#include "entries/obj.h"
#include "format/member.h"
#include "host/track.h"

namespace krel {

namespace {
uint16_t lost;
std::set<std::string> modules;  // the modules of the new library
}

void strictlost(const char* what, const char* why) {
  if (lost < UINT16_MAX) lost++;
  if (!opts.strict) return;
  std::fflush(stdout);  // so a merged log shows the loss after its progress line
  std::fprintf(stderr, "krel: %s %s\n", what, why);
}

void strictorphans() {
  // what is lost counts only where it is said
  if (!opts.strict) return;
  for (int j = 0; j < objl; j++) {
    // the retention pass takes a module's entries along with it, found as
    // the loader finds an entry's module: by its name, byte for byte
    if (!libfmt::ismember(obj[j].type) || moduleof(j) >= 0) continue;
    char what[2 * OBJNAMESIZE + OBJTYPESIZE + 8];
    std::snprintf(what, sizeof what, "%s.%s of %s", obj[j].name, obj[j].type, obj[j].objname);
    strictlost(what, "dropped: its module is not in the library");
  }
}

void strictmodule(const char* name, const char* item) {
  if (!opts.strict) return;
  if (modules.insert(name).second) return;
  std::string why = std::string("adds a second module named ") + name;
  strictlost(item, why.c_str());
}

uint16_t strictcount() { return lost; }

void strict_reset() {
  lost = 0;
  modules.clear();
}

}  // namespace krel
