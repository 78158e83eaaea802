// Loaded entry data is a cache: it can be dropped and read again from its
// library file. When an allocation fails, entries are released in table
// order and the allocation is tried again.
#pragma once
#include <cstdint>

namespace krel {

int release(int i);
void* rmalloc(uint16_t t);
// rmalloc that reports a failure (MALLOC with tag) and sets *err
void* emalloc(uint16_t size, int16_t* err, const char* tag);
void* rcalloc(uint16_t t1, uint16_t t2);
void* _xrealloc(void* buf, uint16_t size);

}  // namespace krel
