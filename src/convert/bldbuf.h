// The builder of the p-code buffer (its layout: convert/pcode.h) from what
// the reader collected.
#pragma once
#include <cstdint>

#include "pcode/pcode.h"
#include "platform/mem.h"

namespace krel {

// 1 when every symbol entry that owns code names a piece of this module;
// otherwise reports the first that does not and gives 0
int p_chkcode();
// assembles the buffer; the byte after it, or 0 when it does not fit pbsize
dos::farptr p_bldbuf(dos::farptr pbuff, uint16_t pbsize);
uint16_t p_chksum(dos::farptr pbuff);

}  // namespace krel
