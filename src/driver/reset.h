// Back to the state of a freshly loaded program: every global of every
// subsystem, the emulated memory and the heap configuration.
#pragma once

namespace krel {

void reset();

}  // namespace krel
