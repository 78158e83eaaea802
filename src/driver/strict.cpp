#include "driver/strict.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "driver/options.h"
#include "driver/run.h"
#include "entries/obj.h"
#include "format/member.h"
#include "host/track.h"

namespace krel {

namespace {
}

void strictlost(const char* what, const char* why) {
  if (run().strict.lost < UINT16_MAX) run().strict.lost++;
  if (!run().opts.strict) return;
  std::fflush(stdout);  // so a merged log shows the loss after its progress line
  std::fprintf(stderr, "krel: %s %s\n", what, why);
}

void strictorphans() {
  // what is lost counts only where it is said
  if (!run().opts.strict) return;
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
  if (!run().opts.strict) return;
  if (run().strict.modules.insert(name).second) return;
  std::string why = std::string("adds a second module named ") + name;
  strictlost(item, why.c_str());
}

uint16_t strictcount() { return run().strict.lost; }


}  // namespace krel
