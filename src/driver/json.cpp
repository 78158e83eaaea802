#include "driver/json.h"

#include <cstdio>

namespace krel {

namespace {

// the length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0
size_t utf8len(const char* p) {
  auto at = [p](int k) { return static_cast<unsigned char>(p[k]); };
  auto cont = [&](int k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void jsonw::value() {
  // A value right after its key takes no comma; otherwise only the first item of a container goes
  // without, so 1 then 2 in an array gives [1,2.
  if (afterkey) {
    afterkey = false;
    return;
  }
  if (!first.empty()) {
    if (!first.back()) out += ',';
    first.back() = false;
  }
}

jsonw& jsonw::open(char o, char c) {
  // Must run before the pushes, so that the comma is decided by the enclosing container and not by
  // the new one.
  value();
  out += o;
  closer.push_back(c);
  first.push_back(true);
  return *this;
}

jsonw& jsonw::obj() { return open('{', '}'); }
jsonw& jsonw::arr() { return open('[', ']'); }

jsonw& jsonw::end() {
  out += closer.back();
  closer.pop_back();
  first.pop_back();
  return *this;
}

jsonw& jsonw::key(const char* k) {
  str(k);
  out += ':';
  // Set after str(), whose own value() call has already placed the comma before the key.
  afterkey = true;
  return *this;
}

jsonw& jsonw::str(const char* v) {
  value();
  out += '"';
  for (const char* p = v; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04x", unsigned(c));
      out += e;
    } else if (c >= 0x80) {
      // names are bytes: a well-formed UTF-8 sequence is its character, any
      // other byte (a DOS code page's) is written out as \xHH, so the
      // document stays UTF-8 and the byte can be told from a character
      if (size_t n = utf8len(p)) {
        out.append(p, n);
        p += n - 1;
      } else {
        char e[8];
        std::snprintf(e, sizeof e, "\\\\x%02X", unsigned(c));
        out += e;
      }
    } else {
      out += char(c);
    }
  }
  out += '"';
  return *this;
}

jsonw& jsonw::num(long long v) {
  value();
  out += std::to_string(v);
  return *this;
}

jsonw& jsonw::boolean(bool v) {
  value();
  out += v ? "true" : "false";
  return *this;
}

jsonw& jsonw::null() {
  value();
  out += "null";
  return *this;
}

void jsonw::print() const {
  std::fputs(out.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

void catchone(const message& m, void* ctx) {
  caught c{m.code, m.tag, m.detail, {}};
  for (int k = 0; k < m.nparam; k++) c.param.push_back(m.param[k] ? m.param[k] : "");
  static_cast<catcher*>(ctx)->got.push_back(std::move(c));
}

}  // namespace

catcher::catcher() { setmsgsink(catchone, this); }
catcher::~catcher() { setmsgsink(nullptr, nullptr); }

void jsonmessage(jsonw& j, const caught& m) {
  std::string entry;
  // Writing k + 1 < size() keeps an empty list from wrapping below zero.
  for (size_t k = 0; k + 1 < m.param.size(); k++) entry += (k ? " " : "") + m.param[k];
  j.obj().key("code").str(m.code).key("tag").str(m.tag).key("entry").str(entry);
  j.key("detail").str(m.param.empty() ? m.detail : m.param.back());
  j.key("text").str(m.code + " " + m.tag + ":  " + m.detail).end();
}

void jsonmessages(jsonw& j, const char* k, const std::vector<caught>& v) {
  j.key(k).arr();
  for (const caught& m : v) jsonmessage(j, m);
  j.end();
}

}  // namespace krel
