// The run-time side inside a host interpreter: starting and shutting down
// linked modules, and the listing of a module's code blocks.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

int p_init(int j);
int p_term(int j);
int linkit(char* oname);

}  // namespace krel
