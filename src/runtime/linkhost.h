// The built-in host: the smallest p-code interpreter host that the run-time
// side needs to link procedures, attached through host::attach only when it
// is asked for (krel --link, and the tests' host built on it).
// - a register set and a code segment whose near routines are found by their
//   16-bit code offsets;
// - PLANKTON, a block of "machine code" whose word at byte 0x54 is the
//   handler table's offset in the data segment;
// - an evaluation stack of 14-byte entries in the data segment;
// - a symbol table of control records, and _xalloc on emulated memory;
// - the call instruction, dispatched through the handler table so that
//   installed hooks see every call, and the host's own call handlers;
// - the link procedure "_D_C_UNDEF": load the "cod" entry, start it with
//   p_init, mark it linked and give the host's control record its code.
// It interprets no p-code: a called block of library code returns at once.
// What a host built on it adds (behaviours for callees, a log, failure
// injection) comes in through extras.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/mem.h"
#include "runtime/linkentry.h"
#include "host/host.h"
#include "platform/bind.h"

namespace krel::linkhost {

using dos::farptr;
using args = std::vector<uint16_t>;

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
constexpr int RUNAWAY = 8;              // more runs of one instruction than a link needs

// one return from a call handler, as the host saw it
struct step {
  uint16_t operand;  // SI when the handler was entered
  uint16_t si, ax, di, ds, es;
};

struct hoststate {
  uint16_t ds, pcseg, hostcode;  // data segment, call instructions, host code
  farptr plankton;
  uint16_t curtop;
  int depth;
  std::map<std::string, farptr> syms;  // lower-case name -> control record
  int hostprocs;
};

// Why the link procedure left a name unlinked.
using krel::linkfail;

// What a host built on this one adds. Events are named as "link:name",
// "xdo:key", "call:key", "undefined:name", "nocode:name" (linked, but its
// module has no code of that name: the entry is released again), "runaway",
// "no handler".
struct extras {
  std::function<void(const std::string& key, const args& a)> run;  // a callee runs
  std::function<void(const std::string& event)> note;
  std::function<void(const step& s)> stepped;
  farptr (*xalloc)(uint16_t size) = nullptr;
  void (*xfree)(farptr p) = nullptr;
};

// The built-in host of one session: its state (its own, or one a host built
// on it keeps), what that host adds, the code segment, the callee pushed.
struct builtin {
  hoststate* hs = &own;
  hoststate own;
  extras ex;
  linkfail last = linkfail::none;
  std::map<uint16_t, host::nearfn> code;  // the code segment by offset
  farptr callee = 0;                      // pushed for the next xdo
  std::vector<std::string> strs;          // its string arguments
};

// Attach the host (after reset, before start-up) with its state in s; false
// when its segments cannot be had.
bool attach(hoststate& s, extras x = {});
bool attach(extras x = {});  // with a state of its own
hoststate& state();

// the host's control record for a name, made on first use
farptr sym(const std::string& name);
// a procedure of the host itself: its code lies outside the object space
void hostproc(const std::string& name);
// a procedure (or function) call by name, through the handler table
uint16_t call(const std::string& name, const args& a = {}, bool func = false);
// pieces of a call: push entries, then run the call instruction
void pushv(farptr vc);
void pushnum(uint16_t v);
uint16_t exec(int nargs, bool func = false);
// the near routine at a code offset of the host's code segment, or null
host::nearfn nearat(uint16_t off);
// the code address a control record holds
farptr codeof(farptr vc);
// the behaviour key of a callee: its lower-case name; statics are told
// apart by their module, "statics$@module"
std::string keyof(farptr vc);
std::string lowered(std::string s);
// the outcome of the link procedure's last run since call began
linkfail lastlink();
// the host's memory for control records (the boundary's own blocks)
using host::dosblock;
using host::dosrelease;

}  // namespace krel::linkhost
