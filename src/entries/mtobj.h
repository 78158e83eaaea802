// Single entries: creation (append, initialise, re-sort) and the deleted mark.
// Operation codes as for mbuf: OP_CREATE, OP_DELETE.
#pragma once

#include "entries/opcode.h"

namespace krel {

int mobj(char* type, char* name, int f);
int create(char* type, char* name);
int cre(int c);
int objdelete(char* type, char* name);
// the index of the entry (type, name), created when missing; -1 on failure
int objmake(const char* type, const char* name);

}  // namespace krel
