// What the run-time side knows about code in use: the use counts, which
// neither wrap nor go below 0; the control records that hold code in the
// object space (the module's own, filled at start-up, and every callee's
// record a hook has seen); and the calls that are running, by the address of
// their code. Entries are taken by identity: the same type with the same
// data block, or the same library number, not only the same name.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "entries/obj.h"
#include "platform/bind.h"
#include "platform/mem.h"

namespace krel {

constexpr uint16_t USAGEMAX = 0xFFFF;

// One session's knowledge of code in use.
struct tracking {
  std::vector<dos::farptr> recs;  // control records known to hold object-space code
  std::unordered_map<dos::farptr, size_t> recat;  // each one's place in recs
  std::vector<uint32_t> calls;    // linear code addresses of the running calls
  bool reported = false;          // a count met its limit
  // each started module's control records, by its library file and name:
  // n of them, one per symbol number (0 for an external), then any a start
  // of another count left behind; kept for the session's life
  struct modrecords {
    int n;
    std::vector<dos::farptr> vc;
  };
  std::unordered_map<std::string, modrecords> bymodule;
  // what the hooks found for the code addresses called lately: the entries
  // a call counts on, and that its control record is known. Holds while the
  // table's records keep their places, the object space its blocks and no
  // known record is dropped.
  struct callee {
    uint32_t at = 0;  // linear code address; 0 for none
    uint32_t moves = 0, changes = 0, drops = 0;
    dos::farptr vc = 0;
    int i = -1, j = -1;
    dos::farptr ip = 0, jp = 0;  // their data blocks then
  };
  std::array<callee, 256> callees{};
  uint32_t drops = 0;  // raised whenever a known record is dropped
  // Where loaded entries' blocks begin (linear address: the entry's id and
  // block), as the loads tell it (blockloaded), while blocksknown: then no
  // entry borrows another's data, the blocks are apart, and the one whose
  // block holds an address is the entry before it here, if that one still
  // holds it. Only a miss of that is looked for by the scan.
  std::map<uint32_t, std::pair<uint32_t, dos::farptr>> blocks;
  bool blocksknown = false;
  // the module entry moduleof found for each entry, while the table keeps
  // its order (-1: not known); a hit is checked against the records
  std::vector<int> modof;
  uint32_t modofmoves = 0;
};

// raise or lower entry i's usage by 1; at the limit nothing changes and the
// first such attempt of the process is reported. Inline, as every hooked
// call counts twice.
bool usagerefused(int i, const char* what);
inline bool usageup(int i) {
  uint16_t& u = obj[i].usage;
  if (u == USAGEMAX) return usagerefused(i, "65535");
  u++;
  return true;
}
inline bool usagedown(int i) {
  uint16_t& u = obj[i].usage;
  if (u == 0) return usagerefused(i, "0");
  u--;
  return true;
}

// the "obj" entry of entry i: same name as its objname, preferring the one
// of its own library; -1 when there is none
int moduleof(int i);
// the entry whose data hold the code at c: the smallest "cod" entry, else
// the "obj" entry (a module stored whole); -1 when none does
int codeholder(dos::farptr c);
// The entries a call of the code at c through control record vc counts
// on: *i the "cod" entry whose data hold the code (-1 for a module stored
// whole, whose code lies in its "obj" entry), *j its module when loaded
// (else -1); false when neither. vc becomes known (coderec). What
// codeholder and moduleof give, remembered per code address for as long
// as their answers cannot have changed.
bool callee(dos::farptr vc, dos::farptr c, int* i, int* j);
// From now on every load tells blockloaded, and no entry borrows data: the
// entries that hold data now are taken in at once (off: forgotten).
void knowblocks(bool on);
// entry i's data were loaded into its block
void blockloaded(int i);
// the bytes of entry i's block: from p to the end of its data
uint32_t span(int i);

// a control record whose code lies in the object space
void coderec(dos::farptr vc);
// a control record that has lost its code: no longer known (a later coderec
// makes it known again)
void forgetrec(dos::farptr vc);
// null the code of every known control record whose code lies in n bytes
// from p, and forget them
void unlinkcode(dos::farptr p, uint32_t n);

// The control records of the module known by key (its library file and
// its name) for a start with n symbol records: those its last start made,
// reused so that a record the host holds stays that symbol's, through
// releases and through the library's unloading and registration again;
// null when it has none for n. A start keeps the ones it made with
// keeprecords.
const dos::farptr* keptrecords(const std::string& key, int n);
void keeprecords(const std::string& key, const dos::farptr* vc, int n);

// calls running code at c, innermost last
inline void callin(dos::farptr c) { bound().track->calls.push_back(dos::lin(c)); }
inline void callout() {
  std::vector<uint32_t>& calls = bound().track->calls;
  if (!calls.empty()) calls.pop_back();
}
// does a running call's code lie in n bytes from p?
bool running(dos::farptr p, uint32_t n);

}  // namespace krel
