// Entry data buffers in the object space, selected by an operation code:
// OP_LOAD from the entry's library file, OP_SAVE to the library being
// built, OP_RELEASE, OP_CREATE to initialise a new entry.
#pragma once

#include <cstdint>

#include "entries/opcode.h"

namespace krel {

int mbuf(int f, int i);
int loadobjt(int i);
// called with the entry's index after every load of an entry's data from its
// library (a check that reports what each link loaded); nullptr: none
void setloadwatch(void (*watch)(int i));
// findobj, then the entry's data loaded when they are not: 1 when it is
// there with its data
int getobj(char* type, char* name, int* i);
// puts the library stream where the last load left it (loads may read it
// without moving it): for readers that go on from there
void syncfile();
// for a pass that lends no module's data to other entries (the retention
// pass: every entry comes from a library): releasing a module then does
// not look through the table for entries that borrow from it
void noborrowers(bool on);
// for a pass that neither sorts nor changes the table: the owners of code
// and statics entries are found through an index built here at once
void indexowners(bool on);
// the order in which a pass that neither sorts nor changes the table will
// load or copy entries: reads of the library are sized to the entries
// asked for next (n = 0: no plan, reads go ahead of the entry asked for)
void readplan(const int16_t* order, int n);
// the retention pass: an entry that is not loaded and surely would load is
// written straight from the library's read-ahead window (copysave), not
// loaded, written and released
// (copyretained(true) lets the pass write the new library's file directly,
// copyretained(false) gives it back to outfile)
void copyretained(bool on);
// what the retention pass holds for the new library goes to its file: a run
// that ends on the way leaves what it wrote, as the stream would
void flushretained();
bool copysave(int i);
// where the next entry's data begin in the library being written
long outpos();
// The memory the new library's stream buffers through (LIBBUFSIZE bytes)
// and a spare piece after it (SPAREBUFSIZE) for copying files into the
// library. The retention pass writes through the same memory while it has
// the stream's file, so the pages a run touches are touched once.
constexpr uint32_t LIBBUFSIZE = 262144, SPAREBUFSIZE = 65536;
char* libbuffer();
char* sparebuffer();
// no window read, nothing owed to the stream, no index, borrowers looked for
void mtbuf_reset();

}  // namespace krel
