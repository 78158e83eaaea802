#include "driver/reset.h"

#include "convert/global.h"
#include "driver/run.h"
#include "library/load.h"
#include "platform/files.h"
#include "platform/guard.h"

namespace krel {

void reset() {
  library_reset();
  driver_reset();
  dos::files_reset();
  dos::guard_reset();
}

void resetcheck() {
  library_reset();
}

}  // namespace krel
