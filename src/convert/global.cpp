// TEMPORARY until the conversion lands.
#include "support/reset.h"

namespace krel {

void convert_reset() {}

}  // namespace krel
