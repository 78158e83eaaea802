// One conversion: an object module file becomes a finished p-code buffer.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

// converts prgname.obj into pbuff (16-byte aligned, pbsize bytes of room);
// returns the buffer's length and the length of header and symbol table in
// *symsize, or 0 after a reported failure
uint16_t convertobj(const char* prgname, dos::farptr pbuff, uint16_t pbsize, uint16_t* symsize);

}  // namespace krel
