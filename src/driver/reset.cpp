#include "driver/reset.h"

#include "convert/global.h"
#include "driver/run.h"
#include "entries/obj.h"
#include "library/load.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/guard.h"
#include "platform/mem.h"
#include "runtime/hooks.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

// Each subsystem resets the globals it defines; this only calls them. The
// tables and texts go back to the general heap they came from before the
// heap itself is put back to malloc/free, and the object space is forgotten
// with the emulated memory that holds it.
void reset() {
  table_reset();
  library_reset();
  driver_reset();
  resetcheck();
  dos::setclock(nullptr);
  dos::files_reset();
  dos::guard_reset();
}

void resetcheck() {
  table_reset();
  library_reset();
  clib_reset();
  dos::memreset();
  om_reset();
  msg_reset();
  convert_reset();
  runtime_reset();
}

}  // namespace krel
