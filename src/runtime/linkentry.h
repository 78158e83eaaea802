// What a host's link procedure does with the name it is given, shared by
// the built-in host and the public library: find and load the "cod" entry,
// start it with p_init, mark it and its module linked, and find the code
// the module's record of that name now holds.
#pragma once
#include "platform/mem.h"

namespace krel {

// Why a name was left unlinked.
enum class linkfail { none, noentry, noload, refused, nocode };
// the reason as the link check and the library's messages say it
const char* linkreason(linkfail f);

// The entry linked: its index (and *m its module's), or -1 with the reason
// in *why. The start may sort the table; the indices are those after it.
int linkentry(const char* name, int* m, linkfail* why);  // re-sorts the table
// The code that module m's records named name (any case) hold once
// started, the last of them; 0 when none has code.
dos::farptr modcode(int m, const char* name);

}  // namespace krel
