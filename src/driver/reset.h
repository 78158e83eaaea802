// The state that is not yet a session's or a run's: the library registry
// and streams, the run's own, the file layer and the run's guard.
#pragma once

namespace krel {

// back to none: for a process that runs the librarian more than once (a
// test, a fuzz target), in a fresh session
void reset();
// The state a check of a finished run's library starts from, in a session
// of its own: the libraries and the conversion fresh; the run's options,
// its lock and the files it staged kept.
void resetcheck();

}  // namespace krel
