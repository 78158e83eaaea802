// The entry table: one block of packed 66-byte records, kept sorted by name,
// type and library number so that entries are found by binary search.
//
// Entries are named by their index, and an index holds only until the table
// is sorted again, which creation, library registration and removal and the
// host's code all do. An entry held across a call is held by its objid,
// which stays with it through every sort for as long as it is in the table.
// This file owns the table: records come and go through objalloc and
// objtruncate, and are reordered only by its sorts.
#pragma once
#include <compare>
#include <concepts>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/bind.h"
#include "platform/mem.h"

namespace krel {

constexpr int OBJTYPESIZE = 4;
constexpr int OBJNAMESIZE = 12;
constexpr int OBJTIMESIZE = 9;
constexpr int OBJRECSIZE = 66;
constexpr int OBJBLOCK = 4096;
constexpr int OBJMAX = 930;  // the block must stay below 64 KB

// status bits; only OBJ_UPDATED and OBJ_DELETED have meaning in a library's
// life, the others are in-memory book-keeping of this process
constexpr uint16_t OBJ_UPDATED = 1;
constexpr uint16_t OBJ_DELETED = 2;
constexpr uint16_t OBJ_BORROWS = 4;   // p points into the module's block, owns nothing
constexpr uint16_t OBJ_STARTING = 8;  // the module's start-up is running

#pragma pack(push, 1)
struct obj {
  char type[OBJTYPESIZE];     // "obj", "cod", "sta" or "lst", lower case
  char name[OBJNAMESIZE];     // the entry's name, at most 11 characters, lower case
  char objname[OBJNAMESIZE];  // the module it belongs to; an "obj" entry's own name
  char time[OBJTIMESIZE];     // HH:MM:SS of the last stamp, or as its library stored it
  char date[OBJTIMESIZE];     // MM/DD/YY likewise
  int32_t fpointer;           // where its data lie in its library file; 0 when made here
  uint16_t len;               // the length of its data
  uint16_t s;                 // reserved: carried to and from the directory, never read
  uint16_t stat;              // OBJ_... bits, in memory only
  uint16_t file;              // its library's number in objf; 0 when made here
  dos::farptr p;              // its data block when loaded (an "obj" entry's data begin
                              // at objdata), else 0; borrowed under OBJ_BORROWS
  uint16_t usage;             // links and running calls that hold its code (run time)
  uint16_t symidx;            // "cod"/"sta": its symbol's number in its module, 1 or
                              // more; 0 for a module and an unscanned main "cod" entry
};
#pragma pack(pop)
static_assert(sizeof(struct obj) == OBJRECSIZE);

// An entry's identity: given when its record joins the table, kept through
// every sort, never given again in its session; 0 is no entry.
using objid = uint32_t;

// One session's entry table.
struct table {
  struct obj* obj = nullptr;  // the table block
  int16_t objl = 0;           // records in use
  int16_t objsorted = 0;      // raised by every sort
  // ids[k]: the id of record k. Kept as long as objl; a count set from
  // outside (a test) is caught up with at the next use: records past it are
  // gone, records added get new ids.
  std::vector<objid> ids;
  objid lastid = 0;
  // each id's record, made again after the ids move (a sort, a new count)
  std::unordered_map<objid, int> recof;
  bool recstale = true;
  // raised whenever records change places or come and go: an index held
  // while it stays names the same entry
  uint32_t moves = 0;
};
// the table of the session this thread runs in. Inline, and taken once into
// a reference by a loop over the records: a store through a byte pointer
// would otherwise make the compiler fetch the binding again on every access
inline table& tab() { return *bound().tab; }

// The table under the names the format gives it, as every subsystem reads
// it: obj[i] is record i of the session this thread runs in, objl its count.
// Records change only through the functions of this file.
struct tablerecords {
  template <std::integral I>
  struct obj& operator[](I i) const {
    return tab().obj[i];
  }
};
inline constexpr tablerecords obj{};
struct tablecount {
  operator int16_t() const { return tab().objl; }
};
inline constexpr tablecount objl{};

// the block size for n entries: whole 4096-byte steps, always > 66 n
constexpr uint32_t objblocksize(int n) { return (uint32_t(OBJRECSIZE) * n / OBJBLOCK + 1) * OBJBLOCK; }

// the table resized to n records (obj is the block): the block, or null with
// the table as it was
struct obj* objalloc(int n);
int com1(const struct obj* o1, const struct obj* o2);
// a name and a type as one key that orders as com1 orders them: each text
// up to its NUL orders as its bytes padded with zeros to its field
struct textkey {
  uint64_t hi, lo;
  auto operator<=>(const textkey&) const = default;
};
textkey textkeyof(const char* name, const char* type = "");
int com2(const struct obj* o1, const struct obj* o2);
void sortobj();
void sortobjf();
int findobj(char* type, char* name, int* i);
int objstat(int stat, int i);
int objstatoff(int stat, int i);
int objstatt(int stat, int i);
int isobjstat(int stat, int i);
int objinit(int i);
int objdate(int i);
// record i made a new entry of this process: stamped, updated, no data
// (what mbuf's OP_CREATE does)
int objnew(int i);
// the table's block given back (a session's end)
void tablefree(table& t);
// the first n records kept, the rest dropped (n at most objl)
void objtruncate(int n);

// the ids caught up with the count; asked on every hooked call, so the
// check that they are is made in place
void syncidsnow(table& t);
inline void syncedids(table& t) {
  if (t.ids.size() != size_t(t.objl > 0 ? t.objl : 0)) syncidsnow(t);
}
inline objid objidof(int i) {
  table& t = tab();
  syncedids(t);
  return i >= 0 && i < t.objl ? t.ids[size_t(i)] : 0;
}
// the index of the entry now, or -1 once it has left the table
int objfind(objid id);
// objfind, as long as the entry still holds the data block p; else -1
int objheld(objid id, dos::farptr p);
// the table's moves, its ids caught up with its count first
inline uint32_t objmoves() {
  table& t = tab();
  syncedids(t);
  return t.moves;
}
// objfind, without a search while record at still has the id
inline int objfindat(objid id, int at) {
  const table& t = tab();
  if (id && at >= 0 && at < t.objl && size_t(at) < t.ids.size() && t.ids[size_t(at)] == id) return at;
  return objfind(id);
}

// entry i's type equals type; asked for every entry again and again, so
// compared in place where it is asked
inline bool istype(const struct obj& o, const char* type) {
  const char* t = o.type;
  for (int k = 0;; k++) {
    if (t[k] != type[k]) return false;
    if (!t[k]) return true;
  }
}
inline bool istype(int i, const char* type) { return istype(obj[i], type); }
// findobj on copies of type and name (cut to their fields): the index, or -1
int objindex(const char* type, const char* name);
// The entries of one name and type, which the table's order keeps side by
// side in library order: [*first, *last), empty when there is none. name
// and type are compared as they are, not lower-cased.
void objrange(const char* name, const char* type, int* first, int* last);

// the aligned data address of an "obj" entry: p raised to a multiple of 16
dos::farptr objdata(int i);

}  // namespace krel
