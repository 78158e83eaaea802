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
// no host attached, no call running, no control record known
void runtime_reset();

// entry glue, near routines with the host's register interface: DS:DI the
// evaluation stack top, ES:SI at the call instruction's argument count;
// AX the result, SI past the operand, or back on the instruction (AX 0)
// when the callee has just been linked
void _DO0();
void _FUNC0();

// hook bodies: the host handler's result, or -1 to run the instruction again
int _DO1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount);
int _FUNC1(dos::farptr curtop, uint16_t si, uint16_t es, int pcount);

// the way back into the host's handlers, with ES:SI = es:si; AX as result
int _DO2(uint16_t si, uint16_t es);
int _FUNC2(uint16_t si, uint16_t es);

}  // namespace krel
