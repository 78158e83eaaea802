// The run-time side inside a host interpreter: starting linked modules (the
// shut-down is host/shutdown.h), and linking a callee through the host's link
// procedure.
#pragma once

namespace krel {

// p_init runs the module's statics, host code that may link, load and
// unload, and so sort the table under its caller
int p_init(int j);
int linkit(char* oname);

}  // namespace krel
