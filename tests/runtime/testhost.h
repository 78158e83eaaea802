// The tests' host: the built-in host, with what only tests need on top of
// it: behaviours that callees run, a log of the host's events and a trace of
// its handler returns, counted allocations with one that can be made to
// fail, and builders of module buffers and library files.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/mem.h"
#include "host/host.h"
#include "runtime/linkhost.h"

namespace krtest::th {

namespace lh = krel::linkhost;
using krel::dos::farptr;
using args = lh::args;
using behaviour = std::function<void(const args&)>;

using lh::AX_DO;
using lh::AX_FUNC;
using lh::AX_UNDEF;
using lh::OFF_DO;
using lh::OFF_DO0;
using lh::OFF_FUNC;
using lh::OFF_FUNC0;
using lh::STACKBASE;
using lh::TABLE;
using lh::TABLESIZE;
using lh::step;

// the built-in host's state and what the tests add to it
struct state : lh::hoststate {
  std::map<std::string, behaviour> acts;
  std::vector<std::string> log;
  std::vector<step> trace;
  int allocs, frees;
  int failat;  // the allocation of this number fails (1 = the first); 0 never
};
extern state h;

// Attach the host (in a fresh session, before start-up).
void attach();
// the host's control record for a name, made on first use
using lh::sym;
// a procedure of the host itself: its code lies outside the object space
void hostproc(const std::string& name, behaviour b);
// the behaviour of a library procedure, or of module m's statics ("statics$@m")
void on(const std::string& key, behaviour b);
// a procedure (or function) call by name, through the handler table
using lh::call;
// pieces of a call: push entries, then run the call instruction
using lh::exec;
using lh::pushnum;
using lh::pushv;
// the near routine at a code offset of the host's code segment, or null
using lh::nearat;
// the code address a control record holds
using lh::codeof;

// ---- module buffers and library files ----

struct tsym {
  std::string name;
  uint8_t symtype;  // 0 extern, 1 defined, 2 statics
  uint16_t codelen; // content bytes after the 22-byte code header; 0 no code
};
struct tmod {
  std::string name;
  std::vector<tsym> syms;  // records 1, 2, ...
};

constexpr uint8_t HEADFILL = 0xCC;  // the code header bytes as compiled
constexpr uint32_t NOCODEVCB = 0x00050000;  // a vcb without code, high word set

// the p-code buffer of a module, and the code offset of each record
std::vector<uint8_t> buildbuf(const tmod& m, std::vector<uint16_t>* offs = nullptr);

struct tentry {
  std::string type, name, objname;
  uint16_t symidx;
  std::vector<uint8_t> data;
};
// the entries of a module: "obj" (header, symbols, constants), its main "cod"
// entry (the code pieces),
// one "cod" per defined symbol with code, and "sta" for the statics
std::vector<tentry> entries(const tmod& m, bool withsta = true);
// write a library file of those entries; path without extension
void writelib(const std::string& path, const std::vector<tentry>& es);

// the entry of that type and name, or -1
int find(const char* type, const std::string& name);

}  // namespace krtest::th

// the runtime tests name the host th::
namespace th = krtest::th;
