#include "format/dirline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace krel::libfmt {

namespace {

constexpr size_t MAXDIGITS = 10;
constexpr const char* const TYPES[] = {"obj", "cod", "sta", "lst"};

bool isend(char c) { return !c || c == '\r' || c == '\n'; }

}  // namespace

bool decimal(const std::string& t, bool sign, long lo, long hi, long* v) {
  size_t at = (sign && !t.empty() && t[0] == '-') ? 1 : 0;
  size_t n = t.size() - at;
  if (n == 0 || n > MAXDIGITS) return false;
  for (size_t k = at; k < t.size(); k++)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  // digits only, at most ten of them: summed as they stand
  long long x = 0;
  for (size_t k = at; k < t.size(); k++) x = x * 10 + (t[k] - '0');
  if (at) x = -x;
  if (x < lo || x > hi) return false;
  *v = long(x);
  return true;
}

bool dirsplit(const char* line, std::string field[DIRFIELDS]) {
  const char* c = line;
  for (int k = 0; k < DIRFIELDS; k++) {
    while (*c == ' ') c++;
    if (isend(*c)) return false;
    const char* start = c;
    if (k < DIRFIELDS - 1) {
      while (!isend(*c) && *c != ' ') c++;
      if (*c != ' ') return false;  // the line ends before the ninth field
    } else {
      while (!isend(*c)) c++;
    }
    field[k].assign(start, size_t(c - start));
  }
  return true;
}

const char* dirnumbers(const std::string f[DIRFIELDS], dirvalues& v) {
  // offsets and lengths are unsigned; s and symidx are written as signed 16-bit values
  bool digits = decimal(f[F_OFFSET], false, 0, INT32_MAX, &v.fpointer) &&
                decimal(f[F_LEN], false, 0, UINT16_MAX, &v.len) &&
                decimal(f[F_S], true, INT16_MIN, UINT16_MAX, &v.s) &&
                decimal(f[F_SYMIDX], true, INT16_MIN, UINT16_MAX, &v.symidx);
  if (!digits) {
    long any;
    if (decimal(f[F_LEN], false, 0, LONG_MAX, &any) && any > UINT16_MAX) return "length above 65535";
    return "a numeric field is not a decimal number";
  }
  v.type = f[F_TYPE];
  v.name = f[F_NAME];
  v.objname = f[F_OBJNAME];
  v.date = f[F_DATE];
  v.time = f[F_TIME];
  return nullptr;
}

bool dircheck(const std::string& line, std::string* detail) { return dircheck(line, detail, nullptr); }

bool dircheck(const std::string& line, std::string* detail, dirvalues* values) {
  auto bad = [&](std::string why) {
    *detail = std::move(why);
    return false;
  };
  if (line.size() + 1 > size_t(DIRLINESIZE)) return bad("longer than 99 bytes");
  if (line.empty() || line.back() != '\r') return bad("does not end in CR LF");
  // the fields between single blanks, before the CR; past the ninth only counted
  const size_t end = line.size() - 1;
  std::array<std::string, DIRFIELDS> f;
  size_t nf = 0;
  for (size_t at = 0;; nf++) {
    size_t e = std::min(line.find(' ', at), end);
    if (nf < f.size()) f[nf].assign(line, at, e - at);
    if (e == end) break;
    at = e + 1;
  }
  if (++nf != size_t(DIRFIELDS)) {
    char t[64];
    std::snprintf(t, sizeof t, "has %zu fields separated by single blanks, not 9", nf);
    return bad(t);
  }
  for (const std::string& t : f)
    if (t.empty()) return bad("has an empty field");
  if (std::none_of(std::begin(TYPES), std::end(TYPES), [&](const char* t) { return f[F_TYPE] == t; }))
    return bad("type '" + f[F_TYPE] + "' is not obj, cod, sta or lst");
  if (f[F_NAME].size() > DIRNAMEWIDTH || f[F_OBJNAME].size() > DIRNAMEWIDTH) return bad("a name is longer than 11");
  // every lookup lower-cases its key: an entry named otherwise is never found
  for (const std::string* n : {&f[F_NAME], &f[F_OBJNAME]})
    if (std::any_of(n->begin(), n->end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      return bad("name '" + *n + "' is not lower case");
  if (f[F_DATE].size() > DIRTIMEWIDTH || f[F_TIME].size() > DIRTIMEWIDTH) return bad("date or time longer than 8");
  dirvalues v;
  if (const char* why = dirnumbers(f.data(), v)) return bad(why);
  if (values) *values = std::move(v);
  return true;
}

namespace {

// "00" to "99": the digits go two at a time
constexpr std::array<char, 200> PAIRS = [] {
  std::array<char, 200> t{};
  for (int k = 0; k < 100; k++) {
    t[size_t(2 * k)] = char('0' + k / 10);
    t[size_t(2 * k + 1)] = char('0' + k % 10);
  }
  return t;
}();

// the decimal digits of u, written backwards so that they end before end
// (in 32 bits where they fit: the cheaper division)
template <typename U>
char* udigits(char* end, U u) {
  for (; u >= 100; u /= 100) {
    end -= 2;
    std::memcpy(end, &PAIRS[2 * (u % 100)], 2);
  }
  if (u >= 10) {
    end -= 2;
    std::memcpy(end, &PAIRS[2 * u], 2);
  } else {
    *--end = char('0' + u);
  }
  return end;
}
char* digits(char* end, unsigned long u) {
  return u <= UINT32_MAX ? udigits(end, uint32_t(u)) : udigits(end, u);
}
char* sdigits(char* end, int x) {
  if (x >= 0) return digits(end, static_cast<unsigned long>(x));
  end = digits(end, 0ul - static_cast<unsigned long>(x));
  *--end = '-';
  return end;
}

}  // namespace

size_t dirformat(char* out, size_t size, const dirtext& v) {
  // every entry of a run writes one: the numbers go into one piece, then
  // each piece is copied whole where the line fits
  char nums[4 * 24];
  char* const nend = nums + sizeof nums;
  char* p = nend;
  *--p = ' ';
  p = sdigits(p, v.symidx);
  *--p = ' ';
  p = sdigits(p, v.s);
  *--p = ' ';
  p = digits(p, v.len);
  *--p = ' ';
  p = digits(p, v.fpointer);
  const size_t nt = std::strlen(v.type), nn = std::strlen(v.name), no = std::strlen(v.objname),
               nd = std::strlen(v.date), nm = std::strlen(v.time), nnum = size_t(nend - p);
  // a blank after each text but the time, CR LF after it
  const size_t n = nt + nn + no + nnum + nd + nm + 6;
  if (n < size) {
    char* o = out;
    auto put = [&o](const char* t, size_t k) {
      std::memcpy(o, t, k);
      o += k;
    };
    put(v.type, nt);
    *o++ = ' ';
    put(v.name, nn);
    *o++ = ' ';
    put(v.objname, no);
    *o++ = ' ';
    put(p, nnum);
    put(v.date, nd);
    *o++ = ' ';
    put(v.time, nm);
    *o++ = '\r';
    *o++ = '\n';
    *o = 0;
    return n;
  }
  // cut like snprintf: what fits, the NUL last
  if (!size) return n;
  size_t at = 0, room = size - 1;
  auto add = [&](const char* t, size_t len) {
    size_t k = std::min(len, room - at);
    std::memcpy(out + at, t, k);
    at += k;
  };
  const char* const pieces[] = {v.type, " ", v.name, " ", v.objname, " ", p, v.date, " ", v.time, "\r\n"};
  for (const char* t : pieces) add(t, t == p ? nnum : std::strlen(t));
  out[at] = 0;
  return n;
}

}  // namespace krel::libfmt
