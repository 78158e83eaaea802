// The run-time side inside a host interpreter: starting and shutting down
// linked modules, and linking a callee through the host's link procedure.
#pragma once

namespace krel {

int p_init(int j);
int p_term(int j);
int linkit(char* oname);

}  // namespace krel
