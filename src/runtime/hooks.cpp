// TEMPORARY until the run-time side lands.
#include "runtime/hooks.h"

namespace krel {

void hookinstall() {}

}  // namespace krel
