// The time of day, broken down into local time. Everything that stamps an
// entry asks here, so a run (or a test) can be given a fixed clock.
#pragma once
#include <ctime>

namespace krel::dos {

using clockfn = std::tm (*)();
std::tm localnow();
void setclock(clockfn fn);  // nullptr restores the system clock

}  // namespace krel::dos
