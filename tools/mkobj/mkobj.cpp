// The module is written record by record: every record goes through
// record(), which adds the header and the checksum; every field through one
// writer of its width (byte, word, index, counted name).
#include "mkobj/mkobj.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mkobj {

// Turns a line-based text description into the bytes of an OMF object module. parse() reads the
// whole text into one module value, and build() then walks that value in a fixed order: header,
// names, segment definitions, data with its fixups, raw records, end record. Segment and name
// indexes are not stored but follow from position, so the name list, the length list and the data
// records in build() must keep the same order. write() runs build() before it opens the output, so
// a rejected description leaves an existing file as it was.
const char* const usage =
    "usage: mkobj DESC OUT.obj\n"
    "       mkobj --help | --version\n"
    "\n"
    "Writes the object module that the description file DESC gives. One item\n"
    "per line; '#' starts a comment. HEX is a list of hex byte pairs, spaces\n"
    "allowed; a token XX*N repeats its bytes N times (00*100).\n"
    "\n"
    "  module NAME            name in THEADR (default krelmod)\n"
    "  seg NAME [HEX]         p-code segment; the seg lines are segments 1, 2, ...\n"
    "  expr [HEX]             one expression (one LEDATA record of EXPR)\n"
    "  sym NAME TYPE [OWNER]  symbol entry: name (at most 11 characters), symtype\n"
    "                         byte (decimal or 0x..); OWNER is 'seg N' (owns\n"
    "                         segment index N, written as given),\n"
    "                         'expr' (owns the next expression, for '$' names) or\n"
    "                         'ext' (an external fixup, 0x56); none: no code\n"
    "  const num V [LEN [DEC]]\n"
    "                         numeric constant (clipnum: double, len, dec, 0, 0)\n"
    "  const str TEXT         string constant, at most 16 characters, NUL-padded\n"
    "  const hex HEX          constant of exactly 16 bytes\n"
    "  extra NAME [HEX]       a segment defined after CONSTANTS, with data\n"
    "  raw TYPE HEX           a record of type TYPE (hex) with that body, checksum\n"
    "                         added; raw records come last, before MODEND\n"
    "  name WHICH TEXT        the name written for a named segment; WHICH is\n"
    "                         symbols, constants or expr\n"
    "  opt ledata N           at most N data bytes per LEDATA record (default\n"
    "                         1024); expressions are never split\n"
    "  opt fixups N           at most N FIXUP subrecords per FIXUPP (default 1)\n"
    "  opt thread             every FIXUPP record begins with THREAD subrecords\n"
    "  opt emptyname          LNAMES begins with an empty name\n"
    "  opt pad N              a COMENT record of N filler bytes after THEADR\n"
    "  opt reverse            code segments' data written last segment first\n"
    "  opt nomodend           no MODEND record\n"
    "\n"
    "Segments are numbered: the seg lines 1 to n, then EXPR n+1, SYMBOLS n+2,\n"
    "CONSTANTS n+3, the extra lines from n+4. Each SYMBOLS LEDATA record is\n"
    "followed by the FIXUPP records of the entries whose vcb (entry offset 12)\n"
    "lies in it: fix-data 0x54 and the target segment's index (for 'expr', the\n"
    "EXPR segment), or 0x56 and external index 1 for 'ext'.\n";

namespace {

using bytes = std::vector<uint8_t>;

// A symbol entry holds its name in bytes 0 to 10 and the type byte at 11; a name of 11 characters
// therefore has no NUL after it.
constexpr int NAMEFIELD = 11;
// Size of a symbol entry and of a constant alike.
constexpr int ENTRY = 16;
constexpr int VCB = 12;
constexpr size_t LNAMESMAX = 1000;  // body bytes per LNAMES record

struct segment {
  std::string name;
  bytes data;
};

enum class owner { none, seg, expr, ext };

struct symbol {
  std::string name;
  uint8_t type = 0;
  owner own = owner::none;
  // Read for owner::seg alone; the other owners get their index in build().
  uint16_t target = 0;
};

struct module {
  std::string modname = "krelmod";
  std::vector<segment> code, extra;
  std::vector<bytes> exprs;
  std::vector<symbol> syms;
  std::vector<std::array<uint8_t, ENTRY>> consts;
  std::vector<std::pair<uint8_t, bytes>> raws;
  std::string symbname = "SYMBOLS", constname = "CONSTANTS", exprname = "EXPR";
  size_t ledata = 1024, fixups = 1, pad = 0;
  // haspad tells "opt pad 0", which still writes a COMENT of two bytes, from a description without
  // the option.
  bool haspad = false, thread = false, emptyname = false, reverse = false, nomodend = false;
};

// the writers, one per field width
void put8(bytes& b, uint8_t v) { b.push_back(v); }
// Low byte first: 0x1234 becomes 34 12.
void put16(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// An OMF index takes one byte below 0x80, else two with the high byte first and its top bit set:
// 0x7F gives 7F, 0x80 gives 80 80, 0x123 gives 81 23. Values must stay within 0x7FFF, as the top
// bit is the marker.
void putidx(bytes& b, uint16_t v) {
  if (v < 0x80) {
    put8(b, uint8_t(v));
  } else {
    put8(b, uint8_t(0x80 | (v >> 8)));
    put8(b, uint8_t(v));
  }
}
void putname(bytes& b, const std::string& s) {
  put8(b, uint8_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void putdata(bytes& b, const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }

// The length field counts the body and the checksum byte, but not the type or itself. The checksum
// makes all bytes of the record add up to 0 modulo 256: MODEND is 8A 02 00 00, which sums to 8C,
// so 74 follows.
void record(bytes& out, uint8_t type, const bytes& body) {
  // out already holds the earlier records, so the sum has to begin here.
  size_t start = out.size();
  put8(out, type);
  put16(out, uint16_t(body.size() + 1));
  putdata(out, body.data(), body.size());
  uint8_t sum = 0;
  for (size_t i = start; i < out.size(); i++) sum = uint8_t(sum + out[i]);
  put8(out, uint8_t(-sum));
}

// Callers rely on this never returning: they use the checked value right after the test, with no
// else branch.
[[noreturn]] void bad(int line, const std::string& why) {
  throw std::invalid_argument("mkobj: line " + std::to_string(line) + ": " + why);
}

// Base 0 lets the prefix choose: 16 and 0x10 are equal, while 010 is 8. Range checks are left to
// the caller.
long number(int line, const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  // An empty string also leaves *end at NUL, so it needs its own test.
  if (s.empty() || *end) bad(line, "not a number: " + s);
  return v;
}

// Consumes the rest of the line. 0102*3 gives 01 02 01 02 01 02, a count of 0 adds nothing, and no
// tokens at all give an empty result, which is how a segment without data comes about.
bytes hex(int line, std::istringstream& in) {
  bytes b;
  std::string tok;
  while (in >> tok) {
    size_t star = tok.find('*');
    std::string digits = tok.substr(0, star);
    long times = star == std::string::npos ? 1 : number(line, tok.substr(star + 1));
    if (digits.size() % 2 || times < 0) bad(line, "bad hex: " + tok);
    bytes one;
    for (size_t i = 0; i < digits.size(); i += 2) {
      char* end = nullptr;
      std::string pair = digits.substr(i, 2);
      long v = std::strtol(pair.c_str(), &end, 16);
      if (*end) bad(line, "bad hex: " + tok);
      one.push_back(uint8_t(v));
    }
    for (long t = 0; t < times; t++) b.insert(b.end(), one.begin(), one.end());
  }
  return b;
}

// Drops leading blanks only; blanks at the end of the line become part of a string constant.
std::string rest(std::istringstream& in) {
  std::string s;
  std::getline(in, s);
  size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a);
}

// Each kind of item goes into its own list, so the order between kinds is free, while the order
// within a kind sets the indexes and offsets. A repeated module, name or valued opt line replaces
// the earlier value.
module parse(const std::string& desc) {
  module m;
  std::istringstream lines(desc);
  std::string text;
  for (int line = 1; std::getline(lines, text); line++) {
    // The cut comes before any item is read, so a '#' cannot appear in a name or a string constant
    // either.
    if (size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
    std::istringstream in(text);
    std::string key;
    if (!(in >> key)) continue;
    if (key == "module") {
      in >> m.modname;
    } else if (key == "seg" || key == "extra") {
      segment s;
      if (!(in >> s.name)) bad(line, "segment without a name");
      s.data = hex(line, in);
      (key == "seg" ? m.code : m.extra).push_back(s);
    } else if (key == "expr") {
      m.exprs.push_back(hex(line, in));
    } else if (key == "sym") {
      symbol s;
      std::string type, own;
      if (!(in >> s.name >> type)) bad(line, "sym needs a name and a type");
      if (s.name.size() > NAMEFIELD) bad(line, "name longer than 11 characters");
      s.type = uint8_t(number(line, type));
      if (in >> own) {
        if (own == "seg") {
          std::string n;
          if (!(in >> n)) bad(line, "seg needs a segment index");
          s.own = owner::seg;
          s.target = uint16_t(number(line, n));
        } else if (own == "expr") {
          s.own = owner::expr;
        } else if (own == "ext") {
          s.own = owner::ext;
        } else {
          bad(line, "unknown owner: " + own);
        }
      }
      m.syms.push_back(s);
    } else if (key == "const") {
      std::string kind;
      // Zeroed at the start, which gives a short string its NUL padding.
      std::array<uint8_t, ENTRY> c{};
      in >> kind;
      if (kind == "num") {
        // Missing fields keep these defaults, because an extraction that finds the line at its end
        // leaves the string unchanged.
        std::string v, len = "0", dec = "0";
        if (!(in >> v)) bad(line, "const num needs a value");
        in >> len >> dec;
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        if (*end) bad(line, "not a number: " + v);
        bytes b;
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        // Shifting the bits out writes the double low byte first whatever the host's byte order.
        // With the four words below it makes exactly 16 bytes: "const num 1 5 2" gives 00 six
        // times, F0 3F, 05 00, 02 00, then four zeros.
        for (int i = 0; i < 8; i++) put8(b, uint8_t(bits >> (8 * i)));
        put16(b, uint16_t(number(line, len)));
        put16(b, uint16_t(number(line, dec)));
        put16(b, 0);
        put16(b, 0);
        std::memcpy(c.data(), b.data(), ENTRY);
      } else if (kind == "str") {
        std::string s = rest(in);
        if (s.size() > ENTRY) bad(line, "string constant longer than 16 characters");
        std::memcpy(c.data(), s.data(), s.size());
      } else if (kind == "hex") {
        bytes b = hex(line, in);
        if (b.size() != ENTRY) bad(line, "const hex needs 16 bytes");
        std::memcpy(c.data(), b.data(), ENTRY);
      } else {
        bad(line, "unknown constant kind: " + kind);
      }
      m.consts.push_back(c);
    } else if (key == "raw") {
      std::string type;
      if (!(in >> type)) bad(line, "raw needs a record type");
      char* end = nullptr;
      long t = std::strtol(type.c_str(), &end, 16);
      if (*end || t < 0 || t > 0xFF) bad(line, "bad record type: " + type);
      m.raws.emplace_back(uint8_t(t), hex(line, in));
    } else if (key == "name") {
      std::string which, name;
      in >> which >> name;
      if (which == "symbols")
        m.symbname = name;
      else if (which == "constants")
        m.constname = name;
      else if (which == "expr")
        m.exprname = name;
      else
        bad(line, "unknown segment: " + which);
    } else if (key == "opt") {
      std::string o, n;
      in >> o;
      if (o == "ledata" || o == "fixups" || o == "pad") {
        if (!(in >> n)) bad(line, o + " needs a number");
        long v = number(line, n);
        // ledata and fixups are loop steps in build(), so 0 would never end the loop. The upper
        // limit leaves room for the index, offset and checksum within the 16-bit record length.
        if (v < (o == "pad" ? 0 : 1) || v > 65000) bad(line, "out of range: " + n);
        if (o == "ledata") m.ledata = size_t(v);
        if (o == "fixups") m.fixups = size_t(v);
        if (o == "pad") {
          m.pad = size_t(v);
          m.haspad = true;
        }
      } else if (o == "thread") {
        m.thread = true;
      } else if (o == "emptyname") {
        m.emptyname = true;
      } else if (o == "reverse") {
        m.reverse = true;
      } else if (o == "nomodend") {
        m.nomodend = true;
      } else {
        bad(line, "unknown option: " + o);
      }
    } else {
      bad(line, "unknown item: " + key);
    }
  }
  return m;
}

// LEDATA records of at most limit data bytes, from segment offset 0
void ledata(bytes& out, uint16_t segidx, const bytes& data, size_t limit) {
  // 2,500 bytes with a limit of 1,024 give records at offsets 0, 1024 and 2048, the last with 452
  // bytes. Empty data gives no record.
  for (size_t off = 0; off < data.size(); off += limit) {
    bytes b;
    putidx(b, segidx);
    put16(b, uint16_t(off));
    putdata(b, data.data() + off, std::min(limit, data.size() - off));
    record(out, 0xA0, b);
  }
}

uint16_t seglen(size_t n) { return uint16_t(n > 0xFFFF ? 0xFFFF : n); }

}  // namespace

std::vector<uint8_t> build(const std::string& desc) {
  module m = parse(desc);
  bytes out, b;
  uint16_t ncode = uint16_t(m.code.size());
  // With two seg lines EXPR is 3, SYMBOLS 4, CONSTANTS 5 and the first extra 6.
  uint16_t exprseg = uint16_t(ncode + 1), symbseg = uint16_t(ncode + 2),
           constseg = uint16_t(ncode + 3);

  putname(b, m.modname);
  record(out, 0x80, b);
  if (m.haspad) {
    b.assign(2, 0);  // comment type and class
    b.resize(2 + m.pad, 0);
    record(out, 0x88, b);
  }

  // names: [empty], code segments, EXPR, SYMBOLS, CONSTANTS, extras, class
  std::vector<std::string> names;
  if (m.emptyname) names.push_back("");
  // Number of names ahead of the first segment's, 0 or 1; it shifts the name indexes but not the
  // segment indexes.
  size_t first = names.size();
  for (auto& s : m.code) names.push_back(s.name);
  names.push_back(m.exprname);
  names.push_back(m.symbname);
  names.push_back(m.constname);
  for (auto& s : m.extra) names.push_back(s.name);
  names.push_back("PCODE");
  // Name indexes count from 1, so the size just after the push is the index of the class name.
  uint16_t classidx = uint16_t(names.size());
  b.clear();
  for (auto& n : names) {
    // The 1 is the count byte. A name is never split, and numbering runs on across LNAMES records,
    // so a break changes no index.
    if (b.size() + 1 + n.size() > LNAMESMAX) {
      record(out, 0x96, b);
      b.clear();
    }
    putname(b, n);
  }
  record(out, 0x96, b);

  // segments in index order, their name index following the same order
  size_t exprbytes = 0;
  for (auto& e : m.exprs) exprbytes += e.size();
  // Must be filled in the order of names above, since entry i takes name index first + i + 1. With
  // emptyname and two code segments, EXPR is entry 2 and name 4.
  std::vector<size_t> lens;
  for (auto& s : m.code) lens.push_back(s.data.size());
  lens.push_back(exprbytes);
  lens.push_back(m.syms.size() * ENTRY);
  lens.push_back(m.consts.size() * ENTRY);
  for (auto& s : m.extra) lens.push_back(s.data.size());
  for (size_t i = 0; i < lens.size(); i++) {
    b.clear();
    put8(b, 0x28);  // byte aligned, public
    put16(b, seglen(lens[i]));
    putidx(b, uint16_t(first + i + 1));
    putidx(b, classidx);
    // The overlay name index, which in a SEGDEF follows the class; both refer to PCODE.
    putidx(b, classidx);
    record(out, 0x98, b);
  }

  for (size_t i = 0; i < m.code.size(); i++) {
    // Only the order of the records changes; each segment keeps its index k + 1.
    size_t k = m.reverse ? m.code.size() - 1 - i : i;
    ledata(out, uint16_t(k + 1), m.code[k].data, m.ledata);
  }
  size_t eoff = 0;
  // The expressions lie end to end in EXPR, each whole in its own record whatever ledata says. An
  // empty one still gets a record, without data.
  for (auto& e : m.exprs) {
    b.clear();
    putidx(b, exprseg);
    put16(b, uint16_t(eoff));
    putdata(b, e.data(), e.size());
    record(out, 0xA0, b);
    eoff += e.size();
  }

  bytes table(m.syms.size() * ENTRY, 0);
  for (size_t i = 0; i < m.syms.size(); i++) {
    std::memcpy(&table[i * ENTRY], m.syms[i].name.data(), m.syms[i].name.size());
    table[i * ENTRY + NAMEFIELD] = m.syms[i].type;
  }
  // ledata() will not do here, because a FIXUPP applies to the data record before it and so has to
  // follow each one directly.
  for (size_t off = 0; off < table.size(); off += m.ledata) {
    size_t n = std::min(m.ledata, table.size() - off);
    b.clear();
    putidx(b, symbseg);
    put16(b, uint16_t(off));
    putdata(b, table.data() + off, n);
    record(out, 0xA0, b);
    // the fixups of the entries whose vcb lies in this record
    std::vector<bytes> subs;
    for (size_t i = 0; i < m.syms.size(); i++) {
      const symbol& s = m.syms[i];
      size_t at = i * ENTRY + VCB;
      // Every vcb offset falls into exactly one record, even if the limit cuts entries apart: with
      // ledata 20, entry 1 has its vcb at 28, so it is fixed up in the second record at location
      // 8.
      if (s.own == owner::none || at < off || at >= off + n) continue;
      size_t loc = at - off;
      // The location field has 10 bits. The default limit of 1,024 cannot exceed it; with a larger
      // one, entry 64 (vcb at 1036) would.
      if (loc > 0x3FF) throw std::invalid_argument("mkobj: fixup beyond 1,023 bytes of its record");
      bytes f;
      // The top bit marks a FIXUP rather than a THREAD, and the low two bits take bits 8 and 9 of
      // the location: entry 20 at 332, or 0x14C, gives C5 4C.
      put8(f, uint8_t(0xC4 | (loc >> 8)));  // segment-relative 16-bit offset
      put8(f, uint8_t(loc));
      // Both values take the frame from the target and carry no displacement, so the target index
      // alone follows.
      put8(f, s.own == owner::ext ? 0x56 : 0x54);
      putidx(f, s.own == owner::seg ? s.target : s.own == owner::expr ? exprseg : 1);
      subs.push_back(f);
    }
    // Five fixups at two per record give FIXUPP records of 2, 2 and 1. Without fixups there is no
    // FIXUPP, and so no THREAD either.
    for (size_t i = 0; i < subs.size(); i += m.fixups) {
      b.clear();
      // The fix-data bytes above state frame and target explicitly, so these threads are defined
      // but not referred to by the fixups here.
      if (m.thread) {
        put8(b, 0x40);  // frame thread 0, F0, segment index 1
        putidx(b, 1);
        put8(b, 0x55);  // frame thread 1, F5: no datum
        put8(b, 0x00);  // target thread 0, T0, segment index 1
        putidx(b, 1);
      }
      for (size_t j = i; j < std::min(subs.size(), i + m.fixups); j++)
        putdata(b, subs[j].data(), subs[j].size());
      record(out, 0x9C, b);
    }
  }

  bytes consts;
  // Joined first, so that the ledata limit applies to the segment as a whole and may cut a
  // constant in two.
  for (auto& c : m.consts) putdata(consts, c.data(), ENTRY);
  ledata(out, constseg, consts, m.ledata);
  for (size_t i = 0; i < m.extra.size(); i++)
    ledata(out, uint16_t(constseg + 1 + i), m.extra[i].data, m.ledata);
  for (auto& [type, body] : m.raws) record(out, type, body);
  if (!m.nomodend) record(out, 0x8A, bytes{0x00});
  return out;
}

void write(const std::string& desc, const std::string& path) {
  bytes b = build(desc);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  // One test also covers a failed open, since writing to such a stream leaves it failed.
  if (!f) throw std::runtime_error("mkobj: cannot write " + path);
}

}  // namespace mkobj
