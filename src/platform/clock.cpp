#include "platform/clock.h"

namespace krel::dos {
namespace {

std::tm systemclock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

clockfn current = systemclock;

}  // namespace

std::tm localnow() { return current(); }
void setclock(clockfn fn) { current = fn ? fn : systemclock; }

}  // namespace krel::dos
