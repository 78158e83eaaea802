// The front end of the conversion: a listed object file becomes an "obj"
// and a "cod" entry sharing one object-space block; and the save of an entry.
#pragma once
#include <cstdint>
#include <cstdio>

namespace krel {

int obj2lib(const char* name);                                        // re-sorts the table
int obj2libs(const char* objname, uint32_t pcode, uint16_t bufsize);  // re-sorts the table
int k_save(int i, std::FILE* n);

}  // namespace krel
