// The object space: one arena of emulated memory holding all module data.
// Blocks tile the arena: a 2-byte header (bits 15..1 the even data size,
// bit 0 set when free) followed by the data; the handle is the data address.
// The arena is cut every 64 KB so that no block exceeds 65,534 bytes; free
// neighbours are merged lazily by the search that needs a larger block.
#pragma once
#include <cstdint>

#include "platform/bind.h"
#include "platform/mem.h"

namespace krel {

constexpr uint16_t OMAXBLOCK = 65534;

// What a caller that can make room needs to know of the arena's refusals:
// how many there were, and the bytes in use that the last one would have
// reached; the blocks live, and the most bytes in use since ohigh was set.
struct ostats {
  uint32_t refused;
  int32_t refusedat;  // in use plus the refused request
  int32_t live;       // blocks handed out and not given back
  int32_t high;       // high-water mark of ouse(), set by the caller
};

// One session's object space.
struct objspace {
  dos::farptr ospace = 0;    // start of the arena, 0 until om_init succeeds
  dos::farptr oend = 0;      // one past its last byte
  int32_t osize = 0;         // its size in bytes
  dos::farptr ofreechn = 0;  // search start: no block below it is free
  int32_t ofreesiz = 0;      // data bytes of all free blocks
  ostats ostat{};
  // raised whenever a block is taken or given back: what is known of where
  // entries lie holds while it stays
  uint32_t changes = 0;
  uint32_t takes = 0;  // raised whenever a block is taken
};
// the object space of the session this thread runs in
inline objspace& om() { return *bound().space; }
// bytes of the arena not in free blocks' data: live blocks and headers
inline int32_t ouse() { return om().osize - om().ofreesiz; }

dos::farptr om_init(uint16_t kilobytes);
dos::farptr omalloc(uint16_t size);
// omalloc without zeroing the data: for a block that is given back unread,
// taken only so that the arena ends as the same requests would leave it
dos::farptr otake(uint16_t size);
int ofree(dos::farptr block);
int32_t ototal();

}  // namespace krel
