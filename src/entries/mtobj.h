// Single entries: creation (append, initialise, re-sort) and the deleted mark.
// Request codes as for mbuf: 9 create, 7 delete.
#pragma once

namespace krel {

int mobj(char* type, char* name, int f);
int create(char* type, char* name);
int cre(int c);
int objdelete(char* type, char* name);

}  // namespace krel
