// The code blocks of a converted p-code buffer as text: a blank, then
// "name symbol-number offset length " for each symbol that owns code.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

constexpr uint16_t PFLISTSIZE = 1000;

char* get_pfnames(dos::farptr pbuff, char* namebuf, uint16_t nsize);

}  // namespace krel
