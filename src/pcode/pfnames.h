// The code blocks of a converted p-code buffer as text: a blank, then
// "name symbol-number offset length " for each symbol that owns code.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

constexpr uint16_t PFLISTSIZE = 1000;

char* get_pfnames(dos::farptr pbuff, char* namebuf, uint16_t nsize);

// one group of a listing, its four words cut out in place
struct pfgroup {
  char* name;
  char* num;  // the symbol's number
  char* off;
  char* len;
};
// the next whole group of the listing at *at, which moves past it; false
// at the listing's end (the listing is cut into words as it is read)
bool pfnext(char** at, pfgroup* g);

}  // namespace krel
