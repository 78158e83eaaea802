// A library whose every procedure links, as a run builds it from linktaxdesc:
// what --verify passes and --commit installs.
#pragma once
#include "common.h"
#include "mkobj/mkobj.h"
#include "modules.h"

namespace krtest {

inline bytes linklib() {
  tempdir make;
  mkobj::write(linktaxdesc, make / "tax.obj");
  writefile(make / "lib.krp", "tax.obj\r\n");
  if (runkrel2(make, "lib", "SOURCE_DATE_EPOCH=1600000000").rc != 0) return {};
  return readfile(make / "lib.tmp");
}

}  // namespace krtest
