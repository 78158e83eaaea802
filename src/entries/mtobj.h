// Single entries: creation (append, initialise, re-sort) and the deleted mark.
// Operation codes as for mbuf: OP_CREATE, OP_DELETE.
#pragma once

#include "entries/opcode.h"

namespace krel {

int mobj(char* type, char* name, int f);  // re-sorts the table (OP_CREATE)
int create(char* type, char* name);       // re-sorts the table
int cre(int c);                           // re-sorts the table
int objdelete(char* type, char* name);
// the index of the entry (type, name), created when missing; -1 on failure
int objmake(const char* type, const char* name);  // re-sorts the table

}  // namespace krel
