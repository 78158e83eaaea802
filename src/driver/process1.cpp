// The deletion and retention pass over the entries of the existing library.
#include <cstdio>
#include <cstring>

#include "driver/run.h"
#include "entries/obj.h"
#include "entries/release.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "convert/kern.h"

namespace krel {

namespace {

bool codeorsta(int j) { return istype(j, "cod") || istype(j, "sta"); }
bool belongs(int j, const char* name) {
  return codeorsta(j) && std::strcmp(obj[j].objname, name) == 0;
}

}  // namespace

void process1() {
  objtot = uint16_t(objl);
  for (int i = 0; i < objl; i++)
    if (!codeorsta(i)) process1d(i);
  objl = 0;
}

void process1d(int i) {
  char fname[OBJNAMESIZE + OBJTYPESIZE + 2], name[OBJNAMESIZE];
  std::snprintf(fname, sizeof fname, "%s.%s", obj[i].name, obj[i].type);
  std::memcpy(name, obj[i].name, sizeof name);
  std::printf("\n   %12s ", fname);
  std::snprintf(tokn, sizeof tokn, " %s ", fname);
  if (std::strstr(inl, tokn)) {
    objtot--;
    std::printf(del ? "deleted" : "will be replaced  ");
    for (int j = 0; j < objl; j++)
      if (belongs(j, name)) objtot--;
    return;
  }
  std::printf("retained ");
  int ok = k_save(i, nam);
  mbuf(5, i);
  if (!ok) {
    // neither the object nor any of its entries reaches the new library
    objtot--;
    for (int j = 0; j < objl; j++)
      if (belongs(j, name)) objtot--;
    return;
  }
  for (int j = 0; ok && j < objl; j++) {
    if (!belongs(j, name)) continue;
    ok = k_save(j, nam);
    release(j);
    if (!ok) {
      objtot--;  // this entry, and the ones the loop now leaves out
      for (int k = j + 1; k < objl; k++)
        if (belongs(k, name)) objtot--;
    }
  }
  if (ok) std::printf("ok");
}

}  // namespace krel
