/*
 * Holds each thread's current binding, null until a binding object sets it.
 */
#include "platform/bind.h"

namespace krel {

constinit thread_local const parts* boundparts KREL_BOUND_TLS = nullptr;

}  // namespace krel
