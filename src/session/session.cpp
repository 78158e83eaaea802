#include "session/session.h"

#include "library/load.h"
#include "runtime/hooks.h"
#include "support/clib.h"

namespace krel {

session::session() {
  all.mem = &mem;
  all.clock = &clock;
  all.space = &space;
  all.help = &help;
  all.tab = &tab;
  all.host = &host;
  all.track = &track;
  all.link = &link;
  all.builtin = &builtin;
}

session::~session() {
  if (!ok()) return;
  // the blocks of the general heap go back through the session's own heap
  binding b(all);
  tablefree(tab);
}

int c_main(uint16_t kilobytes, const char* tag) {
  hookinstall();
  objalloc(0);
  objfl = 0;
  objf = static_cast<char**>(_xalloc(uint16_t(sizeof(char*))));
  objlst = static_cast<char*>(_xalloc(10));
  if (!tab().obj || !objf || !objlst) {
    msg1("CALLOC", tag, !tab().obj ? "obj" : !objf ? "objf" : "objlst");
    return 0;
  }
  objf[0] = nullptr;
  objlst[0] = 0;
  return om_init(kilobytes) ? 1 : 0;
}

}  // namespace krel
