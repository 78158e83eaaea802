/*
 * Forwards to the reset of each layer and holds no state itself.
 */
#include "driver/reset.h"

#include "convert/global.h"
#include "driver/run.h"
#include "library/mtbuf.h"
#include "platform/files.h"
#include "platform/guard.h"

namespace krel {

void reset() {
  mtbuf_reset();
  driver_reset();
  dos::files_reset();
  dos::guard_reset();
}

void resetcheck() {
  // The other three resets are left out because the run is still going.
  mtbuf_reset();
}

}  // namespace krel
