// Entry glue between the host's register interface and the hook bodies.
#include "host/host.h"
#include "runtime/hooks.h"

namespace krel {

namespace {

// SI leaves past the 16-bit operand; on the link signal it goes back to
// the byte before the operand, where the call instruction begins, so that
// the host runs the instruction again.
void entry(int (*body)(dos::farptr, uint16_t, uint16_t, int)) {
  host::regset& reg = host::reg();
  uint16_t es = reg.es, si = reg.si;
  // the body is a C routine: DS and DI survive it, as the calling
  // convention keeps them for the host
  uint16_t ds = reg.ds, di = reg.di;
  int pcount = int16_t(dos::rd16(dos::mkfp(es, si)));
  int r = body(dos::mkfp(ds, di), si, es, pcount);
  reg.ds = ds;
  reg.di = di;
  reg.si = uint16_t(si + 2);
  if (r == -1) {
    reg.si = uint16_t(reg.si - 3);
    r = 0;
  }
  reg.ax = uint16_t(r);
  reg.es = es;
}

// What the handler does to SI is dropped; the entry glue sets SI itself.
int chain(void (*handler)(), uint16_t si, uint16_t es) {
  host::regset& reg = host::reg();
  uint16_t keep = reg.si;
  reg.es = es;
  reg.si = si;
  handler();
  reg.si = keep;
  return int16_t(reg.ax);
}

}  // namespace

void hk_do0() { entry(hk_do1); }
void hk_func0() { entry(hk_func1); }

int hk_do2(uint16_t si, uint16_t es) { return chain(host::_0DO, si, es); }
int hk_func2(uint16_t si, uint16_t es) { return chain(host::_0FUNC, si, es); }

}  // namespace krel
