// TEMPORARY until the run-time side lands: nothing is ever linked.
#include "runtime/interp.h"

#include "support/reset.h"

namespace krel {

int p_init(int) { return 1; }
int p_term(int) { return 1; }
int linkit(char*) { return 0; }
void runtime_reset() {}

}  // namespace krel
