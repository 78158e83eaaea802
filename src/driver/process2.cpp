// TEMPORARY until the addition pass lands.
#include "driver/run.h"

namespace krel {

void process2() {}

}  // namespace krel
