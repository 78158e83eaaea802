// The time of day, broken down. Everything that stamps an entry asks here,
// so a run (or a test) can be given a fixed clock. With SOURCE_DATE_EPOCH
// set, the system clock is that moment in UTC: two runs of the same inputs
// then stamp the same dates under any TZ.
#pragma once
#include <ctime>

namespace krel::dos {

using clockfn = std::tm (*)();
std::tm localnow();
void setclock(clockfn fn);  // nullptr restores the system clock

// the latest accepted SOURCE_DATE_EPOCH: 9999-12-31 23:59:59 UTC
constexpr long long MAXEPOCH = 253402300799LL;

enum class epoch { unset, fixed, bad };
// reads SOURCE_DATE_EPOCH: unset, a decimal number of seconds from 0 to
// MAXEPOCH (stored in *t when t is given), or anything else
epoch sourceepoch(std::time_t* t);

}  // namespace krel::dos
