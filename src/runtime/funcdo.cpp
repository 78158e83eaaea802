// Entry glue between the host's register interface and the hook bodies.
#include "host/host.h"
#include "runtime/hooks.h"

namespace krel {

namespace {

// SI leaves past the 16-bit operand; on the link signal it goes back to
// the byte before the operand, where the call instruction begins, so that
// the host runs the instruction again.
// The registers are written as one record (setregs).
void entry(int (*body)(dos::farptr, uint16_t, uint16_t, int)) {
  const host::regset in = host::reg();
  uint16_t es = in.es, si = in.si;
  // the body is a C routine: DS and DI survive it, as the calling
  // convention keeps them for the host
  uint16_t ds = in.ds, di = in.di;
  int pcount = int16_t(dos::rd16(dos::mkfp(es, si)));
  int r = body(dos::mkfp(ds, di), si, es, pcount);
  uint16_t out = uint16_t(si + 2);
  if (r == -1) {
    out = uint16_t(out - 3);
    r = 0;
  }
  host::setregs(host::reg(), uint16_t(r), out, di, ds, es);
}

// What the handler does to SI is dropped; the entry glue sets SI itself.
int chain(void (*handler)(), uint16_t si, uint16_t es) {
  host::regset& reg = host::reg();
  const host::regset was = reg;
  host::setregs(reg, was.ax, si, was.di, was.ds, es);
  handler();
  const host::regset now = reg;
  host::setregs(reg, now.ax, was.si, now.di, now.ds, now.es);
  return int16_t(now.ax);
}

}  // namespace

void hk_do0() { entry(hk_do1); }
void hk_func0() { entry(hk_func1); }

int hk_do2(uint16_t si, uint16_t es) { return chain(host::_0DO, si, es); }
int hk_func2(uint16_t si, uint16_t es) { return chain(host::_0FUNC, si, es); }

}  // namespace krel
