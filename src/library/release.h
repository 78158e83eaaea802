// Loaded entry data is a cache: it can be dropped and read again from its
// library file. When an allocation fails, entries are released in table
// order and the allocation is tried again.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mem.h"

namespace krel {

int release(int i);
// release(i) for a caller that knows the entries of module i's name: its
// code entries are looked for among candidates (in table order), not in the
// whole table
int releaseamong(int i, const std::vector<int>& candidates);
void* rmalloc(uint16_t t);
// rmalloc that reports a failure (MALLOC with tag) and sets *err
void* emalloc(uint16_t size, int16_t* err, const char* tag);
void* rcalloc(uint16_t t1, uint16_t t2);
// Every loaded entry that is not in use released, in table order: the room
// a link makes when the object space cannot hold what it loads. The names
// of the linked procedures it unlinked on the way go to *unlinked.
void releaseunused(std::vector<std::string>* unlinked);
// Memory pressure in the object space: take() tried, and while it gives
// nothing the entries are released one after another in table order and it
// is tried again; 0 once every entry was tried. Only a release that gave a
// block back can change what take() finds, so only then is it tried again,
// and only entries with data are visited (found once, and again when a
// release took a block or moved the records).
dos::farptr makeroom(const std::function<dos::farptr()>& take);

}  // namespace krel
