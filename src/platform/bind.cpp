#include "platform/bind.h"

namespace krel {

constinit thread_local const parts* boundparts = nullptr;

}  // namespace krel
