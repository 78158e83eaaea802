// The run-time side inside a host interpreter: starting linked modules (the
// shut-down is host/shutdown.h), and linking a callee through the host's link
// procedure.
#pragma once

namespace krel {

// p_init runs the module's statics, host code that may link, load and
// unload: it re-sorts the table
int p_init(int j);  // re-sorts the table
int linkit(char* oname);  // re-sorts the table

}  // namespace krel
