#include "format/image.h"

#include <cstdio>
#include <cstring>

#include "format/dirline.h"
#include "format/libhead.h"

namespace krel::libfmt {

namespace {

std::string fmt(const char* f, long a, long b = 0, long c = 0) {
  char t[128];
  std::snprintf(t, sizeof t, f, a, b, c);
  return t;
}

}  // namespace

bool datainside(long fpointer, long len, long pobj) { return fpointer >= LIBHEADSIZE && fpointer + len <= pobj; }

std::vector<finding> checkimage(const uint8_t* b, size_t n, long maxentries) {
  return checkimage(b, b, 0, n, maxentries);
}

std::vector<finding> checkimage(const uint8_t* head, const uint8_t* tail, long tailat, size_t n, long maxentries) {
  std::vector<finding> out;
  long size = long(n);
  if (n < size_t(LIBHEADSIZE)) {
    out.push_back({flaw::shortfile, "size", fmt("%ld bytes, shorter than a header", size)});
    return out;
  }
  libhead h = headdecode(head);
  if (h.version != LIBVERSION) out.push_back({flaw::version, "version", fmt("%ld, not 21", h.version)});
  long numobj = h.numobj, pobj = h.pobj, lenlst = long(uint16_t(h.lenlst)), plst = h.plst;
  bool dirok = pobj >= LIBHEADSIZE && pobj <= size;
  if (!dirok) out.push_back({flaw::pobj, "pobj", fmt("%ld outside the file of %ld bytes", pobj, size)});
  long from = dirok ? pobj : LIBHEADSIZE;
  bool lstok = plst >= from && plst <= size;
  if (!lstok)
    out.push_back({flaw::plst, "plst", fmt("%ld outside %ld..%ld", plst, from, size)});
  else if (plst + lenlst != size)
    out.push_back({flaw::lenlst, "lenlst", fmt("list area ends at %ld, the file at %ld", plst + lenlst, size)});
  if (numobj > maxentries) out.push_back({flaw::toomany, fmt("%ld entries, at most %ld", numobj, maxentries), ""});
  if (!dirok) return out;
  long end = lstok ? plst : size;
  long lines = 0, at = pobj;
  if (pobj < tailat) return out;  // not the caller's promise: nothing more can be read
  while (at < end) {
    const uint8_t* s = tail + (at - tailat);
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(s, '\n', size_t(end - at)));
    long len = lf ? long(lf - s) : end - at;
    std::string line(reinterpret_cast<const char*>(s), size_t(len));
    lines++;
    std::string bad;
    bool ended = lf && !line.empty() && line.back() == '\r';
    if (!ended && line.size() + 1 <= size_t(DIRLINESIZE)) {
      out.push_back({flaw::unended, fmt("%ld", lines), "does not end in CR LF"});
    } else if (!lf) {
      out.push_back({flaw::line, fmt("%ld", lines), "does not end in CR LF"});
    } else if (dirvalues v; !dircheck(line, &bad, &v)) {
      out.push_back({flaw::line, fmt("%ld", lines), bad});
    } else {
      if (!datainside(v.fpointer, v.len, pobj))
        out.push_back({flaw::outside, v.type + " " + v.name,
                       fmt("offset %ld length %ld, data area 26..%ld", v.fpointer, v.len, pobj)});
    }
    at += len + 1;
  }
  if (lines != numobj)
    out.push_back({flaw::numobj, "numobj", fmt("%ld, the directory holds %ld lines", numobj, lines)});
  return out;
}

}  // namespace krel::libfmt
