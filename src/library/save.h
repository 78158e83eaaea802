// Saving one entry: its data appended to the library image, its directory
// line to the contents report.
#pragma once
#include <cstddef>
#include <cstdio>

namespace krel {

struct obj;

int savelib(int i, std::FILE* sna);
int saveobjs(int i);
// the directory line of entry o stored at pos into out (size bytes, cut and
// terminated as snprintf would); the length of the whole line
size_t dirline(char* out, size_t size, const struct obj& o, unsigned long pos);

}  // namespace krel
