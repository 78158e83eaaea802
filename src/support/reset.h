// Back to the state of a freshly loaded program: every global of every
// subsystem, the emulated memory and the heap configuration.
#pragma once

namespace krel {

void reset();

// the pieces, one per subsystem that keeps globals of its own
void convert_reset();
void runtime_reset();

}  // namespace krel
