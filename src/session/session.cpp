/*
 * Ties a session's own members together for binding, frees its tables through them at the end, and
 * brings up the bound session: hooks, entry table, library names, then the object space.
 */
#include "session/session.h"

#include "library/load.h"
#include "runtime/hooks.h"
#include "support/clib.h"

namespace krel {

session::session() {
  // These point into this very object, so a copied session would bind the state of another.
  all.mem = &mem;
  all.files = &files;
  all.clock = &clock;
  all.space = &space;
  all.help = &help;
  all.tab = &tab;
  all.host = &host;
  all.track = &track;
  all.libs = &libs;
  all.io = &io;
  all.link = &link;
  all.builtin = &builtin;
}

session::~session() {
  if (!ok()) return;
  // the blocks of the general heap go back through the session's own heap
  binding b(all);
  libraryfree(libs);
  tablefree(tab);
}

int c_main(uint16_t kilobytes, const char* tag) {
  hookinstall();
  objalloc(0);
  libs().objfl = 0;
  libs().objf = static_cast<char**>(_xalloc(uint16_t(sizeof(char*))));
  libs().objlst = static_cast<char*>(_xalloc(10));
  if (!tab().obj || !libs().objf || !libs().objlst) {
    msg1("CALLOC", tag, !tab().obj ? "obj" : !libs().objf ? "objf" : "objlst");
    return 0;
  }
  libs().objf[0] = nullptr;
  libs().objlst[0] = 0;
  return om_init(kilobytes) ? 1 : 0;
}

}  // namespace krel
