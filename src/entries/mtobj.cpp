/*
 * Adds entries to the table and flips their deleted mark, with mobj choosing by operation code.
 * create appends a record, then cre initialises it and sorts it into place. The order matters
 * because findobj searches by halving.
 */
#include "entries/mtobj.h"

#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

int mobj(char* type, char* name, int f) {
  if (f == OP_CREATE)
    create(type, name);
  else if (f == OP_DELETE)
    objdelete(type, name);
  else {
    char num[16];
    std::snprintf(num, sizeof num, "%d", f);
    msg1("MTNF", "[mtobj]", num);
  }
  return 0;
}

int create(char* type, char* name) {
  int i;
  if (findobj(type, name, &i)) {
    msg2("OBJA", "[mtobj]", type, name);
    return 0;
  }
  if (!objalloc(objl + 1)) {
    msg1("REALLOC", "[mtobj,create]", "obj");
    return 0;
  }
  int c = objl - 1;
  std::memset(&obj[c], 0, sizeof obj[c]);
  // findobj skips its own lower-casing on an empty table, so the first entry needs these calls.
  lower(type);
  lower(name);
  strcpyn(obj[c].type, type, OBJTYPESIZE);
  strcpyn(obj[c].name, name, OBJNAMESIZE);
  obj[c].p = 0;
  if (cre(c)) return 1;
  // a record refused for its type leaves the table again: nothing half made
  objtruncate(c);
  msg2("CREATE", "[mtobj]", type, name);
  return 0;
}

// The type is tested before sorting, so a refused record is still last, where create cuts it off.
int cre(int c) {
  if (!istype(c, "obj") && !istype(c, "sta") && !istype(c, "cod")) return 0;
  objnew(c);
  sortobj();
  return 1;
}

int objmake(const char* type, const char* name) {
  int i = objindex(type, name);
  if (i >= 0) return i;
  char t[OBJTYPESIZE], n[OBJNAMESIZE];
  std::snprintf(t, sizeof t, "%s", type);
  std::snprintf(n, sizeof n, "%s", name);
  // mobj returns 0 even on success, so only a second lookup tells the outcome.
  mobj(t, n, OP_CREATE);
  return objindex(type, name);
}

int objdelete(char* type, char* name) {
  int i;
  if (findobj(type, name, &i)) {
    // Flips the bit: a second call clears the mark.
    objstatt(OBJ_DELETED, i);
    return 1;
  }
  msg2("OBJFN", "[mtobj]", type, name);
  return 0;
}

}  // namespace krel
