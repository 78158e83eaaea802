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

// One session's clock. Every entry of a run is stamped: SOURCE_DATE_EPOCH
// is read once (until the clock is set again), and a second of the clock is
// broken down once.
struct clockstate {
  clockfn set = nullptr;  // null: the system clock
  bool read = false;
  epoch e = epoch::unset;
  std::time_t fixed = 0, at = 0;
  bool have = false;
  std::tm tm{};
};
// reads SOURCE_DATE_EPOCH: unset, a decimal number of seconds from 0 to
// MAXEPOCH (stored in *t when t is given), or anything else
epoch sourceepoch(std::time_t* t);

}  // namespace krel::dos
