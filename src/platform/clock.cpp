/*
 * Gives the time from the function set by setclock, or else from systemclock, which keeps its work
 * in the bound session's clockstate.
 */
#include "platform/clock.h"

#include "platform/bind.h"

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

clockstate& clk() { return *bound().clock; }

std::tm systemclock() {
  clockstate& memo = clk();
  if (!memo.read) {
    memo.e = sourceepoch(&memo.fixed);
    memo.read = true;
  }
  // a bad value is refused before a run starts; should one get here, the
  // local clock is as good as any
  bool fixed = memo.e == epoch::fixed;
  std::time_t t = fixed ? memo.fixed : std::time(nullptr);
  // at starts as 0, so without have an epoch of 0 would match the empty memo and return a blank
  // tm.
  if (!memo.have || memo.at != t) {
    memo.tm = {};
    brokendown(t, memo.tm, fixed);
    memo.at = t;
    memo.have = true;
  }
  return memo.tm;
}

}  // namespace

std::tm localnow() {
  clockfn set = clk().set;
  return set ? set() : systemclock();
}
// Replacing the whole state drops the memo too, so the environment is read again.
void setclock(clockfn fn) { clk() = clockstate{fn}; }

epoch sourceepoch(std::time_t* t) {
  const char* v = std::getenv("SOURCE_DATE_EPOCH");
  if (!v) return epoch::unset;
  if (!*v) return epoch::bad;
  long long n = 0;
  for (const char* c = v; *c; c++) {
    if (*c < '0' || *c > '9') return epoch::bad;
    n = n * 10 + (*c - '0');
    // Tested after each digit, n never passes ten times MAXEPOCH plus 9, so a long string cannot
    // overflow it.
    if (n > MAXEPOCH) return epoch::bad;
  }
  if (t) *t = std::time_t(n);
  return epoch::fixed;
}

}  // namespace krel::dos
