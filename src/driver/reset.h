// Back to the state of a freshly loaded program: every global of every
// subsystem, the emulated memory and the heap configuration.
#pragma once

namespace krel {

void reset();
// The state a check of a finished run's library starts from: the entry
// table, the libraries, the emulated memory, the object space, the
// run-time side and the messages fresh; the run's options, its lock and
// the files it staged kept.
void resetcheck();

}  // namespace krel
