// Entry data buffers in the object space, selected by an operation code:
// 1 load from the entry's library file, 2 write to the library being built,
// 5 release, 9 initialise a new entry.
#pragma once

namespace krel {

int mbuf(int f, int i);
int loadobjt(int i);
// puts the library stream where the last load left it (loads may read it
// without moving it): for readers that go on from there
void syncfile();

}  // namespace krel
