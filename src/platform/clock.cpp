#include "platform/clock.h"

#include <cstdlib>

namespace krel::dos {
namespace {

void brokendown(std::time_t t, std::tm& tm, bool utc) {
#ifdef _WIN32
  if (utc)
    ::gmtime_s(&tm, &t);
  else
    ::localtime_s(&tm, &t);
#else
  if (utc)
    ::gmtime_r(&t, &tm);
  else
    ::localtime_r(&t, &tm);
#endif
}

std::tm systemclock() {
  std::time_t t = 0;
  std::tm tm{};
  // a bad value is refused before a run starts; should one get here, the
  // local clock is as good as any
  if (sourceepoch(&t) == epoch::fixed) {
    brokendown(t, tm, true);
    return tm;
  }
  brokendown(std::time(nullptr), tm, false);
  return tm;
}

clockfn current = systemclock;

}  // namespace

std::tm localnow() { return current(); }
void setclock(clockfn fn) { current = fn ? fn : systemclock; }

epoch sourceepoch(std::time_t* t) {
  const char* v = std::getenv("SOURCE_DATE_EPOCH");
  if (!v) return epoch::unset;
  if (!*v) return epoch::bad;
  long long n = 0;
  for (const char* c = v; *c; c++) {
    if (*c < '0' || *c > '9') return epoch::bad;
    n = n * 10 + (*c - '0');
    if (n > MAXEPOCH) return epoch::bad;
  }
  if (t) *t = std::time_t(n);
  return epoch::fixed;
}

}  // namespace krel::dos
