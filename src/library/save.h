// Saving one entry: its data appended to the library image, its directory
// line to the contents report.
#pragma once
#include <cstdio>

namespace krel {

int savelib(int i, std::FILE* sna);
int saveobjs(int i);

}  // namespace krel
