#include "support/reset.h"

#include <cstring>

#include "driver/run.h"
#include "entries/obj.h"
#include "library/load.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/mem.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"
#include "driver/options.h"
#include "driver/strict.h"

namespace krel {

void reset() {
  // the tables and texts of the general heap go back to it first
  _xfree(obj);
  for (int k = 1; objf && k <= objfl; k++) _xfree(objf[k]);
  _xfree(objf);
  _xfree(objlst);
  _xfree(inl);
  _xfree(scal);
  setheap({nullptr, nullptr});
  dos::memreset();
  dos::setclock(nullptr);
  om_reset();
  obj = nullptr;
  objl = 0;
  objsorted = 0;
  // closed through the reopen, which forgets what was read from it
  file = dos::dfreopen(nullptr, "rb", file);
  outfile = nam = lst = nullptr;
  header = {};
  objf = nullptr;
  objfl = 0;
  objlst = nullptr;
  lenlst = 0;
  del = 0;
  objtot = 0;
  inl = scal = nullptr;
  std::memset(tokn, 0, sizeof tokn);
  std::memset(token, 0, sizeof token);
  options_reset();
  strict_reset();
  convert_reset();
  runtime_reset();
}

}  // namespace krel
