/*
 * Hooks the tests into the host of lh and makes the module data they run on. The hooks share the
 * one global h: callees find their behaviour in it, and events, steps and allocation counts are
 * gathered there. attach clears h, so behaviours and failat have to be set after it. For test
 * data, entries cuts up the buffer that buildbuf lays out, and writelib packs such entries into a
 * .krl file.
 */
#include "runtime/testhost.h"

#include <cstdio>
#include <cstring>

#include "entries/obj.h"
#include "libfixture.h"
#include "pcbuf.h"

namespace krtest::th {

namespace dos = krel::dos;

state h;

namespace {

// A refused call gives its number back, so allocs counts only blocks handed out. With failat 3 two
// calls succeed and the later ones fail until the counter or failat is changed.
farptr xalloc(uint16_t size) {
  if (++h.allocs == h.failat) {
    h.allocs--;
    return 0;
  }
  farptr p = lh::dosblock(size);
  if (!p) h.allocs--;
  return p;
}
void xfree(farptr p) {
  if (!p) return;
  h.frees++;
  lh::dosrelease(p);
}

}  // namespace

void attach() {
  lh::extras x;
  x.run = [](const std::string& key, const args& a) {
    auto it = h.acts.find(key);
    if (it != h.acts.end()) it->second(a);
  };
  x.note = [](const std::string& e) { h.log.push_back(e); };
  x.stepped = [](const step& s) { h.trace.push_back(s); };
  x.xalloc = xalloc;
  x.xfree = xfree;
  // The empty braces also zero allocs, frees and failat, which have no initializers of their own.
  h = state{};
  if (!lh::attach(h, std::move(x))) std::abort();
}

void hostproc(const std::string& name, behaviour b) {
  lh::hostproc(name);
  // Stored in lower case, while the run hook looks a key up exactly as it arrives. An empty
  // behaviour leaves an earlier one in place.
  if (b) h.acts[lh::lowered(name)] = std::move(b);
}

void on(const std::string& key, behaviour b) { h.acts[lh::lowered(key)] = std::move(b); }

// ---- module buffers and library files ----

std::vector<uint8_t> buildbuf(const tmod& m, std::vector<uint16_t>* offs) {
  size_t nrec = m.syms.size() + 1;
  pcbuf d;
  d.syms.push_back({m.name.substr(0, 10), 0, 0});
  d.consts.assign(PCREC, 0x11);  // one constant
  if (offs) offs->assign(nrec, 0);
  // the code pieces follow the tables, each behind its 22-byte header
  size_t at = pckonst(nrec) + d.consts.size();
  for (size_t k = 1; k < nrec; k++) {
    const tsym& s = m.syms[k - 1];
    if (!s.codelen) {
      // A defined symbol without code gets a nonzero vcb whose low word is 0, an extern plain 0;
      // in both cases its offs element stays 0.
      d.syms.push_back({s.name.substr(0, 10), s.symtype, s.symtype ? NOCODEVCB : 0});
      continue;
    }
    // Taken before the piece is appended: after a first piece with codelen 5 the next offset is 27
    // higher. Offsets have 16 bits, so the buffer must stay below 64 KB.
    uint16_t off = uint16_t(at + d.code.size());
    d.syms.push_back({s.name.substr(0, 10), s.symtype, off});
    if (offs) (*offs)[k] = off;
    d.code.insert(d.code.end(), PCCODEHEAD, HEADFILL);
    // The filler tells the records apart: 0x41 for record 1, 0x42 for record 2.
    for (uint16_t c = 0; c < s.codelen; c++) d.code.push_back(uint8_t(0x40 + k));
  }
  return build(d);
}

std::vector<tentry> entries(const tmod& m, bool withsta) {
  std::vector<uint16_t> offs;
  std::vector<uint8_t> b = buildbuf(m, &offs);
  uint16_t konst = le16(b, 0);
  std::string mn = lh::lowered(m.name);
  std::vector<tentry> es;
  // as the librarian stores a module: header, symbols and constants in the
  // module's entry, the code pieces in its main code entry
  uint16_t code = uint16_t(konst + 16);
  // The cut relies on buildbuf writing a single constant; another one would push the code pieces
  // past it.
  es.push_back({"obj", mn, mn, 0, std::vector<uint8_t>(b.begin(), b.begin() + code)});
  es.push_back({"cod", mn, mn, 0, std::vector<uint8_t>(b.begin() + code, b.end())});
  for (size_t k = 1; k <= m.syms.size(); k++) {
    const tsym& s = m.syms[k - 1];
    if (!s.codelen || s.symtype == 0) continue;
    // A copy: the same bytes also stay in the main code entry, even when withsta drops the statics
    // entry.
    std::vector<uint8_t> piece(b.begin() + offs[k], b.begin() + offs[k] + 22 + s.codelen);
    if (s.symtype == 2) {
      if (withsta) es.push_back({"sta", mn, mn, uint16_t(k), piece});
    } else {
      es.push_back({"cod", lh::lowered(s.name), mn, uint16_t(k), piece});
    }
  }
  return es;
}

void writelib(const std::string& path, const std::vector<tentry>& es) {
  std::vector<libentry> lib;
  for (const tentry& e : es) lib.push_back({e.type, e.name, e.objname, e.data, 0, e.symidx, "01/01/90", "00:00:00"});
  writefile(path + ".krl", buildlib(lib));
}

int find(const char* type, const std::string& name) { return krel::objindex(type, name.c_str()); }

}  // namespace krtest::th
