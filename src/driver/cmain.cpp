// Start-up: the shared tables of a run (entry table, library names, the
// run-time list text) and the object space.
#include <cstdio>
#include <cstdlib>

#include "driver/run.h"
#include "entries/obj.h"
#include "library/load.h"
#include "runtime/hooks.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

int c_main(const char* size) {
  hookinstall();
  table_reset();
  objalloc(0);
  objfl = 0;
  objf = static_cast<char**>(_xalloc(uint16_t((objfl + 1) * sizeof(char*))));
  if (!objf) {
    msg1("CALLOC", "[dev]", "objf");
    return 0;
  }
  objf[0] = nullptr;
  objlst = static_cast<char*>(_xalloc(10));
  if (!objlst) {
    msg1("CALLOC", "[dev]", "objlst");
    return 0;
  }
  objlst[0] = 0;
  return om_init(uint16_t(std::atoi(size))) ? 1 : 0;
}

int c_main(uint16_t kb) {
  char size[8];
  std::snprintf(size, sizeof size, "%u", unsigned(kb));
  return c_main(size);
}

}  // namespace krel
