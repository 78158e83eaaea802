#include "runtime/testhost.h"

#include <cstdio>
#include <cstring>

#include "entries/obj.h"

namespace th {

namespace dos = krel::dos;

state h;

namespace {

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
  h = state{};
  if (!lh::attach(h, std::move(x))) std::abort();
}

void hostproc(const std::string& name, behaviour b) {
  lh::hostproc(name);
  if (b) h.acts[lh::lowered(name)] = std::move(b);
}

void on(const std::string& key, behaviour b) { h.acts[lh::lowered(key)] = std::move(b); }

// ---- module buffers and library files ----

namespace {
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v));
  put16(b, at + 2, uint16_t(v >> 16));
}
}  // namespace

std::vector<uint8_t> buildbuf(const tmod& m, std::vector<uint16_t>* offs) {
  size_t nrec = m.syms.size() + 1;
  uint16_t konst = uint16_t(16 + 16 * nrec);
  std::vector<uint8_t> b(konst + 16, 0);
  put32(b, 0, konst);
  std::strncpy(reinterpret_cast<char*>(&b[16]), m.name.c_str(), 10);
  std::memset(&b[konst], 0x11, 16);  // one constant
  if (offs) offs->assign(nrec, 0);
  for (size_t k = 1; k < nrec; k++) {
    const tsym& s = m.syms[k - 1];
    size_t rec = 16 + 16 * k;
    std::strncpy(reinterpret_cast<char*>(&b[rec]), s.name.c_str(), 10);
    b[rec + 11] = s.symtype;
    if (!s.codelen) {
      put32(b, rec + 12, s.symtype ? NOCODEVCB : 0);
      continue;
    }
    uint16_t off = uint16_t(b.size());
    put32(b, rec + 12, off);
    if (offs) (*offs)[k] = off;
    b.insert(b.end(), 22, HEADFILL);
    for (uint16_t c = 0; c < s.codelen; c++) b.push_back(uint8_t(0x40 + k));
  }
  put16(b, 12, uint16_t(b.size()));
  return b;
}

std::vector<tentry> entries(const tmod& m, bool withsta) {
  std::vector<uint16_t> offs;
  std::vector<uint8_t> b = buildbuf(m, &offs);
  uint16_t konst = uint16_t(b[0] | b[1] << 8);
  std::string mn = lh::lowered(m.name);
  std::vector<tentry> es;
  // as the librarian stores a module: header, symbols and constants in the
  // module's entry, the code pieces in its main code entry
  uint16_t code = uint16_t(konst + 16);
  es.push_back({"obj", mn, mn, 0, std::vector<uint8_t>(b.begin(), b.begin() + code)});
  es.push_back({"cod", mn, mn, 0, std::vector<uint8_t>(b.begin() + code, b.end())});
  for (size_t k = 1; k <= m.syms.size(); k++) {
    const tsym& s = m.syms[k - 1];
    if (!s.codelen || s.symtype == 0) continue;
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
  std::vector<uint8_t> data;
  std::string dir;
  for (const tentry& e : es) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %s %s %u %u 0 %u 01/01/90 00:00:00\r\n", e.type.c_str(),
                  e.name.c_str(), e.objname.c_str(), unsigned(26 + data.size()),
                  unsigned(e.data.size()), unsigned(e.symidx));
    dir += line;
    data.insert(data.end(), e.data.begin(), e.data.end());
  }
  std::vector<uint8_t> head(26, 0);
  uint32_t pobj = uint32_t(26 + data.size());
  put16(head, 0, 21);
  put16(head, 2, uint16_t(es.size()));
  put32(head, 4, pobj);
  put32(head, 10, uint32_t(pobj + dir.size()));
  std::FILE* f = std::fopen((path + ".krl").c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(head.data(), 1, head.size(), f);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fwrite(dir.data(), 1, dir.size(), f);
  std::fclose(f);
}

int find(const char* type, const std::string& name) { return krel::objindex(type, name.c_str()); }

}  // namespace th
