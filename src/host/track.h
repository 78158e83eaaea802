// What the run-time side knows about code in use: the use counts, which
// neither wrap nor go below 0; the control records that hold code in the
// object space (the module's own, filled at start-up, and every callee's
// record a hook has seen); and the calls that are running, by the address of
// their code. Entries are taken by identity: the same type with the same
// data block, or the same library number, not only the same name.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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
};

// raise or lower entry i's usage by 1; at the limit nothing changes and the
// first such attempt of the process is reported
bool usageup(int i);
bool usagedown(int i);

// the "obj" entry of entry i: same name as its objname, preferring the one
// of its own library; -1 when there is none
int moduleof(int i);
// the entry whose data hold the code at c: the smallest "cod" entry, else
// the "obj" entry (a module stored whole); -1 when none does
int codeholder(dos::farptr c);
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
void callin(dos::farptr c);
void callout();
// does a running call's code lie in n bytes from p?
bool running(dos::farptr p, uint32_t n);

}  // namespace krel
