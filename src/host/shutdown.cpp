// Shut-down of a linked procedure, and of its module at the module's last
// use: the control records lose their code and the symbol records get their
// code offsets back, so that the buffer can be released or started again.
#include "host/shutdown.h"

#include "entries/obj.h"
#include "host/host.h"
#include "host/track.h"
#include "pcode/pcode.h"
#include "support/msg.h"

namespace krel {

using dos::farptr;

namespace {

constexpr char TAGTERM[] = "[interp, p_term]";

// the buffer offset of code address c, or 0 when c is not module m's code
uint16_t codeoff(int j, int m, farptr c) {
  farptr buf = objdata(m);
  uint32_t a = dos::lin(c), b = dos::lin(buf), cod = dos::lin(obj[j].p);
  if (a >= b && a - b < 0x10000 && dos::fpseg(c) == dos::fpseg(buf)) return uint16_t(a - b);
  if (obj[j].p && a >= cod && a - cod <= obj[j].len) return uint16_t(a - cod + obj[m].len);
  return 0;
}

}  // namespace

int p_term(int j) {
  int m = moduleof(j);
  if (m < 0 || !obj[m].p) {
    msg1("NOOBJ", TAGTERM, obj[j].objname);
    return 0;
  }
  farptr buf = objdata(m);
  uint16_t konst = pc_konst(buf);
  if (obj[m].len < PCHEADSIZE || konst > obj[m].len) {
    msg1("BADOBJ", TAGTERM, obj[m].name);
    return 0;
  }
  int n = pc_records(konst);
  uint16_t sym = obj[j].symidx;
  if (sym && sym < n) {
    if (farptr vc = vn_vcb(pc_segrecord(buf, sym))) {
      dos::wr32(dos::fpadd(vc, host::VC_CODE), 0);
      forgetrec(vc);
    }
  }
  // Other procedures of the module stay linked and keep the constant
  // table's address until the module's last use.
  if (obj[m].usage != 1) return 1;
  dos::wr32(dos::fpadd(buf, PCH_KONST), konst);
  // Its control records stay the module's, for its next start: the host
  // may still hold pointers to them. Every record that holds the module's code loses it, and those
  // made here lose their code in any case, so a call through one meets an
  // unlinked procedure, not freed code.
  for (int k = 1; k < n; k++) {
    farptr rec = pc_segrecord(buf, k);
    farptr vc = vn_vcb(rec);
    farptr c = vc ? dos::rd32(dos::fpadd(vc, host::VC_CODE)) : 0;
    uint16_t off = !sym && c ? codeoff(j, m, c) : 0;
    if (vc && (off || vn_symtype(rec) != SYM_EXTERN)) {
      dos::wr32(dos::fpadd(vc, host::VC_CODE), 0);
      forgetrec(vc);
    }
    dos::wr32(dos::fpadd(rec, VN_VCB), off);
  }
  return 1;
}

}  // namespace krel
