#include "host/host.h"

namespace krel::host {

namespace {

// The stand-alone build: nothing to call, and blocks of whole paragraphs
// from the allocation service for whoever asks for memory.
dos::farptr nosym(const char*) { return 0; }
void nopush(dos::farptr) {}
void noq(uint16_t) {}
void nostr(const char*) {}
void nodo(int16_t) {}
void fillbytes(dos::farptr p, uint8_t v, uint16_t n) {
  if (p) dos::fill(p, v, n);
}
void nohandler() {}
uint16_t nocode(nearfn) { return 0; }

constexpr hostops standalone{nullptr,  nosym,      nopush,    noq,       nostr, nodo, fillbytes,
                             dosblock, dosrelease, nohandler, nohandler, 0,     0,    nocode};

link& here() { return *bound().host; }

template <typename F>
void keep(F& field, F fallback) {
  if (!field) field = fallback;
}

}  // namespace

dos::farptr dosblock(uint16_t size) {
  // The sum is made in 32 bits: 65535 bytes give 65550 / 16 = 4096 paragraphs, where 16 bits would
  // wrap to 14 and give 0.
  uint16_t paras = uint16_t((uint32_t(size) + 15) / 16);
  uint16_t seg = dos::dosalloc(paras ? paras : 1, nullptr);
  return seg ? dos::mkfp(seg, 0) : 0;
}

void dosrelease(dos::farptr p) {
  // The segment alone names the block, since dosblock gives out addresses at offset 0.
  if (p) dos::dosfree(dos::fpseg(p));
}

link::link() : ops(standalone) {}

void attach(const hostops& h) {
  hostops& ops = here().ops;
  ops = h;
  keep(ops.getsym, standalone.getsym);
  keep(ops.putsym, standalone.putsym);
  keep(ops.putq, standalone.putq);
  keep(ops.putstr, standalone.putstr);
  keep(ops.xdo, standalone.xdo);
  keep(ops.bset, standalone.bset);
  keep(ops.xalloc, standalone.xalloc);
  keep(ops.xfree, standalone.xfree);
  keep(ops.do0, standalone.do0);
  keep(ops.func0, standalone.func0);
  keep(ops.codeoff, standalone.codeoff);
  here().attached = true;
}

bool attached() { return here().attached; }

void detach() { here() = link{}; }

dos::farptr _get_sym(const char* name) { return here().ops.getsym(name); }
void _putsym(dos::farptr vc) { here().ops.putsym(vc); }
void _putq(uint16_t v) { here().ops.putq(v); }
void _putc(const char* s) { here().ops.putstr(s); }
void _xdo(int16_t n) { here().ops.xdo(n); }
void _bset(dos::farptr p, uint8_t v, uint16_t n) { here().ops.bset(p, v, n); }
dos::farptr _xalloc(uint16_t size) { return here().ops.xalloc(size); }
void _xfree(dos::farptr p) { here().ops.xfree(p); }
void _0DO() { here().ops.do0(); }
void _0FUNC() { here().ops.func0(); }
dos::farptr PLANKTON() { return here().ops.plankton; }
uint16_t dseg() { return here().ops.dseg; }
uint16_t codeoff(nearfn f) { return here().ops.codeoff(f); }

}  // namespace krel::host
