// What a host's link procedure does with the name it is given, shared by
// the built-in host and the public library: find and load the "cod" entry,
// start it with p_init, mark it and its module linked, and find the code
// the module's record of that name now holds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mem.h"

namespace krel {

// Why a name was left unlinked. space: the object space could not hold what
// it loads, even with everything not in use released; toobig: not even an
// object space holding nothing else can.
enum class linkfail { none, noentry, noload, refused, nocode, space, toobig };
// the reason as the link check and the library's messages say it; for space
// and toobig with the bytes of the last such refusal
const char* linkreason(linkfail f);

// The entry linked: its index (and *m its module's), or -1 with the reason
// in *why. The start may sort the table; the indices are those after it.
// When the object space cannot hold what the link loads, every entry not in
// use is released, in table order, and the link is tried once more; only
// the messages of that second try are said.
int linkentry(const char* name, int* m, linkfail* why);  // re-sorts the table
// entry i, started, marked linked, with module m, whose usage was before
// ahead of the start
void marklinked(int i, int m, uint16_t before);

// What the links since the last linkwatch() did beyond linking: the most
// object-space bytes one outermost link's last try needed, and the linked
// procedures released to make room.
struct linkwatching {
  int32_t need;
  std::vector<std::string> released;
};
void linkwatch();
const linkwatching& linkwatched();

// One session's links.
struct linking {
  int depth = 0;            // links in progress: a start may link others
  int32_t need = 0, free = 0;  // of the last link refused for room
  char reason[96] = {};
  linkwatching seen;
};
// The code that module m's records named name (any case) hold once
// started, the last of them; 0 when none has code.
dos::farptr modcode(int m, const char* name);

}  // namespace krel
