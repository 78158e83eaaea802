// The call hooks in front of a host interpreter's DO and FUNC handlers: a
// callee without code is linked through the host's link procedure and the
// call instruction run again; a callee whose code lies in the object space
// is counted in its entries' usage while it runs. A build without a host
// installs nothing.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

void hookinstall();

// The hook routines, named hk_ here: the host's own names for them begin
// with an underscore and a capital, which C++ keeps for itself.

// entry glue, near routines with the host's register interface: DS:DI the
// evaluation stack top, ES:SI at the call instruction's argument count;
// AX the result, SI past the operand, or back on the instruction (AX 0)
// when the callee has just been linked
void hk_do0();    // _DO0
void hk_func0();  // _FUNC0

// hook bodies: the host handler's result, or -1 to run the instruction again
int hk_do1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount);    // _DO1
int hk_func1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount);  // _FUNC1

// the way back into the host's handlers, with ES:SI = es:si; AX as result
int hk_do2(uint16_t si, uint16_t es);    // _DO2
int hk_func2(uint16_t si, uint16_t es);  // _FUNC2

}  // namespace krel
