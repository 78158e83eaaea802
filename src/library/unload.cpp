#include "library/unload.h"

#include <cstring>

#include "entries/obj.h"
#include "library/release.h"
#include "library/load.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

namespace {

constexpr char SECTION = '#';

// the section "#" n of objlst from p on, or null
char* section(char* p, int n) {
  for (; *p; p++)
    if (p[0] == SECTION && p[1] == char(n)) return p;
  return nullptr;
}

// renumber the sections above l and cut l's own
void unlist(int l) {
  char* at = libs().objlst;
  char* own = nullptr;
  char* after = nullptr;
  for (int n = 1; n <= libs().objfl; n++) {
    char* hit = section(at, n);
    if (!hit) break;
    at = hit;
    if (n > l) hit[1] = char(hit[1] - 1);
    if (n == l) own = hit;
    if (n == l + 1) after = hit;
  }
  if (!own) return;
  if (after)
    std::memmove(own + 1, after + 1, std::strlen(after + 1) + 1);
  else
    *own = 0;
  libs().lenlst = int16_t(std::strlen(libs().objlst) + 1);
}

}  // namespace

void locateobj(char* fpp, char* objn) {
  char cod[OBJTYPESIZE] = "cod";
  int i;
  strcpyn(objn, findobj(cod, fpp, &i) ? obj[i].objname : fpp, LOCNAMESIZE);
}

int unloadlib(int l) {
  int before = libs().objfl;
  bool refused = false;
  // every entry of the library is marked before any is released, so that
  // a release finds an entry's module among them, as the load found it: a
  // module marked alone would send its entries to a copy of another mark
  for (int k = 0; k < objl; k++) {
    if (obj[k].file > l)
      obj[k].file--;
    else if (obj[k].file == l)
      obj[k].file = UNLOADMARK;
  }
  for (int k = 0; k < objl; k++)
    if (obj[k].file == UNLOADMARK) release(k);
  for (int k = 0; k < objl && !refused; k++) {
    if (obj[k].file != UNLOADMARK || !obj[k].p) continue;
    msg2("UNLOAD", "[c_call]", obj[k].name, obj[k].type);
    refused = true;
  }
  if (refused) {
    for (int k = 0; k < objl; k++) {
      if (obj[k].file == UNLOADMARK)
        obj[k].file = uint16_t(l);
      else if (obj[k].file >= l)
        obj[k].file++;
    }
    return 0;
  }
  sortobjf();
  int kept = 0;
  while (kept < objl && obj[kept].file != UNLOADMARK) kept++;
  objtruncate(kept);
  sortobj();
  if (libs().objlst) unlist(l);
  _xfree(libs().objf[l]);
  for (int k = l; k < libs().objfl; k++) libs().objf[k] = libs().objf[k + 1];
  libs().objf[libs().objfl] = nullptr;
  libs().objfl--;
  return before;
}

}  // namespace krel
