// A small p-code interpreter host for the run-time side, built from what
// the run-time side expects of a host and nothing more:
// - a register set and a code segment whose near routines are found by
//   their 16-bit code offsets;
// - PLANKTON, a block of "machine code" whose word at byte 0x54 is the
//   handler table's offset in the data segment;
// - an evaluation stack of 14-byte entries in the data segment;
// - its own symbols with control records, and _xalloc on emulated memory;
// - _xdo and the call handlers, which run a behaviour the test gives the
//   callee; the link procedure "_D_C_UNDEF" loads, starts and marks entries.
// Calls are made by executing a call instruction: the host dispatches
// through its handler table, so installed hooks see every call.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/mem.h"
#include "runtime/host.h"

namespace krtest::th {

using krel::dos::farptr;
using args = std::vector<uint16_t>;
using behaviour = std::function<void(const args&)>;

constexpr uint16_t TABLE = 0x0100;      // handler table offset in the data segment
constexpr uint16_t TABLESIZE = 0x60;
constexpr uint16_t STACKBASE = 0x1000;  // evaluation stack in the data segment
constexpr uint16_t OFF_DO = 0x0040;     // the host's own handlers in its code segment
constexpr uint16_t OFF_FUNC = 0x0050;
constexpr uint16_t OFF_DO0 = 0x0200;    // where the hook entries are linked
constexpr uint16_t OFF_FUNC0 = 0x0210;
constexpr uint16_t AX_DO = 1;           // what the host's handlers leave in AX
constexpr uint16_t AX_FUNC = 3;
constexpr uint16_t AX_UNDEF = 2;        // a callee without code

// one return from a call handler, as the host saw it
struct step {
  uint16_t operand;  // SI when the handler was entered
  uint16_t si, ax, di, ds, es;
};

struct state {
  uint16_t ds, pcseg, hostcode;  // data segment, call instructions, host code
  farptr plankton;
  uint16_t curtop;
  int depth;
  std::map<std::string, farptr> syms;  // lower-case name -> control record
  std::map<std::string, behaviour> acts;
  std::vector<std::string> log;
  std::vector<step> trace;
  int allocs, frees;
  int failat;  // the allocation of this number fails (1 = the first); 0 never
  int hostprocs;
};
extern state h;

// Attach the host (after krel::reset, before start-up).
void attach();
// the host's control record for a name, made on first use
farptr sym(const std::string& name);
// a procedure of the host itself: its code lies outside the object space
void hostproc(const std::string& name, behaviour b);
// the behaviour of a library procedure, or of module m's statics ("statics$@m")
void on(const std::string& key, behaviour b);
// a procedure (or function) call by name, through the handler table
uint16_t call(const std::string& name, const args& a = {}, bool func = false);
// pieces of a call: push entries, then run the call instruction
void pushv(farptr vc);
void pushnum(uint16_t v);
uint16_t exec(int nargs, bool func = false);
// the near routine at a code offset of the host's code segment, or null
krel::host::nearfn nearat(uint16_t off);
// the code address a control record holds
farptr codeof(farptr vc);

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
