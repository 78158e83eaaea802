// Entry data buffers in the object space, selected by an operation code:
// OP_LOAD from the entry's library file, OP_SAVE to the library being
// built, OP_RELEASE, OP_CREATE to initialise a new entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "entries/obj.h"
#include "entries/opcode.h"

namespace krel {

constexpr int SHAREDMAX = 64;  // noted pieces of the pass's buffer

// One session's reading of its library files and the retention pass's
// writing of a new one: the read-ahead window and where the stream is owed,
// the plan of a pass, the index of the modules, the pass's output buffer,
// the room taken on the disk, and the watch on loads.
struct stream {
  stream();
  struct {
    bool valid, eof;  // eof: the read ended at the end of the file
    uint32_t gen;     // dos::reopencount() at the read
    long start;
    uint32_t len;
  } win{};
  std::unique_ptr<uint8_t[]> winbuf;  // the window's bytes, made on the first read
  long owed = -1;                     // where the stream should be, or -1
  uint32_t owedgen = 0;
  int16_t plan[OBJMAX] = {};  // entries in the order the pass asks for them
  int16_t planat[OBJMAX];     // an entry's place in the plan, or -1
  int nplan = 0;
  int16_t ownerindex[OBJMAX] = {};
  int nowners = -1;         // -1: no index
  bool borrowless = false;  // set by a pass in which no entry borrows
  bool copyon = false;
  struct {
    uint32_t gen;
    bool valid;
    long size;
  } libsize{};
  std::unique_ptr<uint8_t[]> stage, gapbuf;  // the pass's output buffer, made on first use
  struct {
    bool on;     // the pass writes through the buffer
    long pos;    // the new library's offset of stage[0]
    uint32_t n;  // bytes in the buffer
    // entries read ahead into the buffer: plan places [first, first + count),
    // of which taken are in the buffer's n bytes; the next lies at stage[n]
    int first, count, taken;
    uint32_t gen;
  } out{};
  // bytes of the buffer noted as the library holds them, copied by the
  // system at the write (where it copies); runs of them sent at once
  struct shared {
    uint32_t at, len;  // stage[at, at + len)
    long src;          // their offset in the library
  } shares[SHAREDMAX] = {};
  int nshares = 0;
  bool nocopy = false;  // nothing is noted: the system copies nothing between the two files, or no better
  bool clones = false;  // the system shares the blocks of a run whose offsets lie alike in them
  bool deferok = false;
  bool nolimit = false;  // no file size limit at all: nothing the stream writes later can meet one either
  struct {
    long src, at, len;  // the library's [src, src + len) to the new one's at
  } pending{};
  // the library stream copysave kept last: kept again, as dfreopenkeep would
  struct {
    const char* lib;
    std::FILE* f;
    uint32_t gen;
  } kept{};
  long reservedend = -1;  // where the room taken on the disk ends, or -1
  std::function<void(int i)> loadwatch;
};
// the reading and writing of the session this thread runs in
stream& io();

int mbuf(int f, int i);
int loadobjt(int i);
// Entry i's data read from its library into dst (room for its length) as
// loadobjt followed by release would give them, with the same messages and
// the same block asked of the object space and given back, but straight
// into dst; where the object space has no room for it, it is read all the
// same (no MALLOC). 1 when read, 0 when
// the read fails (its messages said), -1 when a load would touch more than
// the entry's own block (it is not loaded, a code entry's module is loaded
// and in use, nothing starts, no one watches loads): the caller loads it.
int readobjt(int i, uint8_t* dst);
// called with the entry's index after every load of an entry's data from its
// library (a check that reports what each link loaded); empty: none. The
// watch before is given back.
std::function<void(int i)> setloadwatch(std::function<void(int i)> watch);
// findobj, then the entry's data loaded when they are not: 1 when it is
// there with its data
int getobj(char* type, char* name, int* i);
// the same for entry i, found already
int getobjat(int i);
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

}  // namespace krel
