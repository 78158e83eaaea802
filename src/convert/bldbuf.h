// The p-code buffer: a 16-byte header (konst: 32-bit offset of the constant
// table; length and chksum: 16-bit words at 12 and 14), the symbol table of
// 16-byte entries, the constant table of 16-byte entries, then the code
// pieces back to back in the order of the symbol entries that own them.
// Every reference inside it is a byte offset from its start.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

constexpr uint16_t PCHEADSIZE = 16;
constexpr int PCH_KONST = 0, PCH_LENGTH = 12, PCH_CHKSUM = 14;

// 1 when every symbol entry that owns code names a piece of this module;
// otherwise reports the first that does not and gives 0
int p_chkcode();
// assembles the buffer; the byte after it, or 0 when it does not fit pbsize
dos::farptr p_bldbuf(dos::farptr pbuff, uint16_t pbsize);
uint16_t p_chksum(dos::farptr pbuff);

}  // namespace krel
