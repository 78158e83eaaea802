// The front end of the conversion: a listed object file becomes an "obj"
// and a "cod" entry sharing one object-space block; and the save of an entry.
#pragma once
#include <cstdint>
#include <cstdio>

namespace krel {

constexpr int OBJ2LIBNAME = 60;  // longest file name of obj2lib, with its zero byte

int obj2lib(const char* name);
// modblock: the object-space block that will hold the module (the
// conversion's own pcode is its work area)
int obj2libs(const char* objname, uint32_t modblock, uint16_t bufsize);
int k_save(int i, std::FILE* n);

}  // namespace krel
