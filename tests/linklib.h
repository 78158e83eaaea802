// A library whose every procedure links, as a run builds it from linktaxdesc:
// what --verify passes and --commit installs.
#pragma once
#include <sstream>

#include "common.h"
#include "libfixture.h"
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

// the entries of a library in directory order, each with its data: what
// buildlib makes it again from (the list area aside)
inline std::vector<libentry> split(const bytes& lib) {
  std::vector<libentry> v;
  uint32_t pobj = le32(lib, 4), plst = le32(lib, 10);
  std::istringstream dir(std::string(lib.begin() + pobj, lib.begin() + plst));
  for (std::string line; std::getline(dir, line);) {
    std::istringstream f(line);
    libentry e;
    size_t at = 0, len = 0;
    f >> e.type >> e.name >> e.objname >> at >> len >> e.s >> e.symidx >> e.date >> e.time;
    e.data.assign(lib.begin() + long(at), lib.begin() + long(at + len));
    v.push_back(e);
  }
  return v;
}

}  // namespace krtest
