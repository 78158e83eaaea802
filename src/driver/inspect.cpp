/*
 * Every inspection entry point here ignores its arguments, reports on stderr that its option is
 * not available in this build, and returns 1.
 */
#include "driver/inspect.h"

#include <cstdio>

namespace krel {

namespace {
int notyet(const char* what) {
  std::fprintf(stderr, "krel: %s is not available in this build\n", what);
  return 1;
}
}  // namespace

int inspect_list(int, char**) { return notyet("--list"); }
int inspect_procs(int, char**) { return notyet("--procs"); }
int inspect_verify(int, char**) { return notyet("--verify"); }
int inspect_extract(int, char**) { return notyet("--extract"); }
int inspect_link(int, char**) { return notyet("--link"); }

}  // namespace krel
