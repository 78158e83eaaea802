// Records are read in place: a 3-byte header (type, 16-bit little-endian
// length of what follows, checksum included) and a body. Every field is
// fetched through the bounded getters below, which know where the body ends
// (before the checksum); a field that would lie beyond it is bad input.
// Index fields take one byte below 0x80, otherwise two: (b0 & 0x7F) * 256 + b1.
#include "convert/parseobj.h"

#include <cstdio>
#include <cstring>

#include "convert/global.h"
#include "platform/files.h"
#include "support/msg.h"

namespace krel {

using dos::farptr;

namespace {

constexpr uint16_t OBLIM = OBSIZE - 3;  // a record must end here to be handed out unmoved
constexpr int FNAMESIZE = READNAMESIZE;
constexpr const char* TAGTXT = "[parseobj, parse_txt]";
constexpr const char* TAGNAM = "[parseobj, parse_nam]";

// read() from the module file, or from its image
long readobj(int fh, void* dst, size_t n) {
  if (!cv().image.active) return dos::dread(fh, dst, n);
  size_t left = cv().image.len - cv().image.pos;
  if (n > left) n = left;
  std::memcpy(dst, cv().image.data + cv().image.pos, n);
  cv().image.pos += uint32_t(n);
  return long(n);
}

uint32_t boff(farptr p) { return dos::lin(p) - dos::lin(cv().obuff); }
farptr bat(uint32_t off) { return dos::fpadd(cv().obuff, int32_t(off)); }
uint8_t b8(uint32_t off) { return dos::rd8(bat(off)); }
uint16_t b16(uint32_t off) { return dos::rd16(bat(off)); }
uint8_t rtype(farptr rec) { return dos::rd8(rec); }

// the body of a record: [beg, end) in buffer offsets, the checksum excluded;
// false for a record too short to hold even its checksum
bool body(farptr rec, uint32_t* beg, uint32_t* end) {
  uint32_t o = boff(rec);
  uint16_t len = b16(o + 1);
  *beg = o + 3;
  *end = o + 3 + len - 1;
  return len > 0;
}

bool getidx(uint32_t* p, uint32_t end, uint16_t* v) {
  if (*p >= end) return false;
  uint8_t b = b8(*p);
  if (b & 0x80) {
    if (*p + 2 > end) return false;
    *v = uint16_t(((b & 0x7F) << 8) | b8(*p + 1));
    *p += 2;
  } else {
    *v = b;
    *p += 1;
  }
  return true;
}

// the failures that name a record or a segment index; all give 0
int shortrec(const char* tag, const char* recname) {
  msg1("SHORTREC", tag, recname);
  return 0;
}

int badnum(const char* code, uint16_t v) {
  char num[12];
  std::snprintf(num, sizeof num, "%u", unsigned(v));
  msg1(code, TAGTXT, num);
  return 0;
}

// a code segment index that a vcb byte can carry
int chkseg(uint16_t idx) {
  if (idx == 0 || idx > MAXSEGIDX) return badnum("BADSEGIDX", idx);
  if (idx > MAXCODESEG) return badnum("MAXSEGMENTS", idx);
  return 1;
}

// the length of a frame or target datum for its method: an index (0 to 2),
// a 16-bit frame number (3) or nothing
bool skipdatum(uint8_t method, uint32_t* p, uint32_t end) {
  uint16_t v;
  if (method < 3) return getidx(p, end, &v);
  if (method == 3) {
    *p += 2;
    return *p <= end;
  }
  return true;
}

int badfixup() {
  msg0("BADFIXUP", TAGTXT);
  return 0;
}

// one FIXUPP record after symbol data that arrived at offset with txtlen
// bytes: every FIXUP subrecord marks the entry whose vcb it names; THREAD
// subrecords are passed over
int fixupp(farptr rec, uint16_t offset, uint16_t txtlen) {
  uint32_t p, end;
  if (!body(rec, &p, &end)) return shortrec(TAGTXT, "FIXUPP");
  while (p < end) {
    uint8_t lead = b8(p);
    if (!(lead & 0x80)) {  // THREAD: 0 D 0 method(3) thread(2)
      bool frame = lead & 0x40;
      uint8_t method = uint8_t((lead >> 2) & 7);
      p += 1;
      if (!skipdatum(frame ? method : uint8_t(method & 3), &p, end)) return badfixup();
      continue;
    }
    // FIXUP: locat (2 bytes), fix-data, frame datum, target datum, displacement
    if (p + 3 > end) return badfixup();
    uint16_t roff = uint16_t(((lead & 3) << 8) | b8(p + 1));
    uint8_t fix = b8(p + 2);
    uint32_t datum = p + 3, q = p + 3;
    if (!(fix & 0x80) && !skipdatum(uint8_t((fix >> 4) & 7), &q, end)) return badfixup();
    if (!(fix & 0x08) && !skipdatum(uint8_t(fix & 3), &q, end)) return badfixup();
    if (!(fix & 0x04)) q += 2;
    if (q > end) return badfixup();
    p = q;
    if (fix == 0x56) continue;  // an external target: no code of this module

    uint32_t pos = uint32_t(offset) + roff;
    if (roff >= txtlen || pos % VN_SIZE != VN_VCB) return badfixup();
    farptr vcb = dos::fpadd(cv().symb, int32_t(pos));
    if (dos::rd8(dos::fpadd(vcb, VN_NAME - VN_VCB)) == '$') {
      if (cv().ecount >= MAXEXPRSYM) {
        msg0("MAXEXPRSYM", TAGTXT);
        return 0;
      }
      cv().ecount++;
      dos::wr8(vcb, uint8_t(cv().ecount));
    } else {
      // the datum that follows the fix-data byte: the target segment
      uint16_t idx;
      if (!getidx(&datum, q, &idx)) return badfixup();
      if (!chkseg(idx)) return 0;
      dos::wr8(vcb, uint8_t(idx));
    }
  }
  return 1;
}

}  // namespace

void parse_image(const char* fname, const uint8_t* data, uint32_t len) {
  std::snprintf(cv().image.name, sizeof cv().image.name, "%s", fname);
  cv().image.data = data;
  cv().image.len = len;
  cv().image.pos = 0;
  cv().image.armed = data != nullptr;
  cv().image.active = false;
}

int parse_open(const char* prgname) {
  char fname[FNAMESIZE];
  int n = std::snprintf(fname, sizeof fname, "%s.obj", prgname);
  int fh = n >= 0 && n < FNAMESIZE ? dos::dopen(fname) : -1;
  if (fh < 0) msg1("FOPEN", "[parseobj, parse_obj]", fname);
  return fh;
}

int parse_obj(const char* prgname, uint16_t pbsize) {
  cv().snamlen = 7;
  cv().cnamlen = 9;
  // a module without LNAMES has none of the three segments
  cv().symbnam = cv().constnam = cv().exprnam = 0;
  cv().symbidx = cv().constidx = cv().expridx = 0;
  dos::fill(cv().obuff, 0, OBSIZE);
  cv().oblen = 0;

  char fname[FNAMESIZE];
  int n = std::snprintf(fname, sizeof fname, "%s.obj", prgname);
  cv().image.active = cv().image.armed && n >= 0 && n < FNAMESIZE && std::strcmp(fname, cv().image.name) == 0;
  cv().image.armed = false;
  int fh = cv().image.active ? -1 : parse_open(prgname);
  if (fh < 0 && !cv().image.active) return 0;
  farptr optr = nxtorec(fh, cv().obuff);
  while (optr && rtype(optr) != MODEND) {
    switch (rtype(optr)) {
      case LNAMES:
        optr = parse_nam(fh, optr);
        break;
      case LEDATA:
        optr = parse_txt(fh, optr, pbsize);
        break;
      default:
        optr = nxtorec(fh, optr);
        break;
    }
  }
  if (cv().image.active)
    cv().image.active = false;
  else
    dos::dclose(fh);
  return optr ? 1 : 0;
}

farptr nxtorec(int fh, farptr optr) {
  // before the first fill nothing is carried over
  bool first = cv().oblen == 0;
  uint32_t next = first ? OBSIZE : boff(optr) + 3 + b16(boff(optr) + 1);
  if (next < OBLIM && next + 3 <= cv().oblen) {
    uint32_t end = next + 3 + b16(next + 1);
    if (end <= OBLIM && end <= cv().oblen) return bat(next);
  }
  // refill: keep the unread tail, read behind it
  uint32_t partrec = next < cv().oblen ? cv().oblen - next : 0;
  dos::move(cv().obuff, bat(next), partrec);
  cv().oblen = uint16_t(partrec);
  while (cv().oblen < OBSIZE) {
    long got = readobj(fh, dos::at(bat(cv().oblen), OBSIZE - cv().oblen), OBSIZE - cv().oblen);
    if (got <= 0) break;
    cv().oblen = uint16_t(cv().oblen + got);
  }
  if (first && cv().oblen > 0) cv().firstrec = b8(0);
  if (cv().oblen == 0) {
    // the file ends between records: end the module as a MODEND would
    dos::wr8(cv().obuff, MODEND);
    dos::wr16(bat(1), 0);
    cv().oblen = 3;
    return cv().obuff;
  }
  uint32_t need = cv().oblen >= 3 ? 3u + b16(1) : 3;
  if (need > OBSIZE) {
    msg0("LONGREC", "[parseobj, nxtorec]");
    return 0;
  }
  if (need > cv().oblen) {
    msg0("EOFREC", "[parseobj, nxtorec]");
    return 0;
  }
  return cv().obuff;
}

farptr parse_nam(int fh, farptr optr) {
  cv().symbnam = cv().constnam = cv().exprnam = 0;
  cv().symbidx = cv().constidx = cv().expridx = 0;
  uint16_t i = 1;
  farptr rec = optr;
  for (; rec && rtype(rec) == LNAMES; rec = nxtorec(fh, rec)) {
    uint32_t p, end;
    if (!body(rec, &p, &end)) {
      shortrec(TAGNAM, "LNAMES");
      return 0;
    }
    while (p < end) {
      uint8_t namlen = b8(p);
      if (p + 1 + namlen > end) {
        shortrec(TAGNAM, "LNAMES");
        return 0;
      }
      char name[256];
      dos::get(name, bat(p + 1), namlen);
      if (cv().symbnam == 0 && namlen == cv().snamlen && std::memcmp(name, "SYMBOLS", namlen) == 0)
        cv().symbnam = i;
      else if (cv().constnam == 0 && namlen == cv().cnamlen && std::memcmp(name, "CONSTANTS", namlen) == 0)
        cv().constnam = i;
      else if (cv().exprnam == 0 && namlen > 0 && namlen <= 4 && std::memcmp(name, "EXPR", namlen) == 0)
        cv().exprnam = i;  // "E", "EX" and "EXP" name it too
      i++;
      p += 1 + namlen;
    }
  }
  uint16_t seg = 1;
  for (; rec && rtype(rec) == SEGDEF; rec = nxtorec(fh, rec), seg++) {
    uint32_t p, end;
    uint16_t namidx;
    if (!body(rec, &p, &end)) {
      shortrec(TAGNAM, "SEGDEF");
      return 0;
    }
    p += 3;  // attributes and segment length
    if (!getidx(&p, end, &namidx)) {
      shortrec(TAGNAM, "SEGDEF");
      return 0;
    }
    if (namidx == 0) continue;
    if (namidx == cv().symbnam)
      cv().symbidx = seg;
    else if (namidx == cv().constnam)
      cv().constidx = seg;
    else if (namidx == cv().exprnam)
      cv().expridx = seg;
  }
  return rec;
}

namespace {

// one LEDATA record's data: len bytes at data for offset on in their segment
struct ledata {
  uint16_t offset;
  uint16_t len;
  farptr data;
  uint32_t extent;  // offset + len
};

// symbol records go behind the header of the output buffer, at most
// MAXSYMB of them; the entries count up to the furthest data received,
// whatever the records' sizes
bool symbols(const ledata& d, uint16_t pbsize) {
  if (int32_t(d.extent / VN_SIZE) > cv().symb_cnt) cv().symb_cnt = int16_t(d.extent / VN_SIZE);
  if (cv().symb_cnt > MAXSYMB) {
    msg0("MAXSYMBOLS", TAGTXT);
    return false;
  }
  uint32_t room = pbsize >= PCHEADSIZE ? pbsize - PCHEADSIZE : 0;
  if (room > pc_symsize(MAXSYMB) - PCHEADSIZE) room = pc_symsize(MAXSYMB) - PCHEADSIZE;
  if (d.extent > room) {
    msg1("BADOFFSET", TAGTXT, "SYMBOLS");
    return false;
  }
  if (d.offset == 0) cv().ecount = 0;
  dos::move(dos::fpadd(cv().symb, d.offset), d.data, d.len);
  return true;
}

bool constants(const ledata& d) {
  if (int32_t(d.extent / CONSTSIZE) > cv().const_cnt) cv().const_cnt = int16_t(d.extent / CONSTSIZE);
  if (cv().const_cnt > MAXCONST) {
    msg0("MAXCONSTANTS", TAGTXT);
    return false;
  }
  if (d.extent > KBUFSIZE) {
    msg1("BADOFFSET", TAGTXT, "CONSTANTS");
    return false;
  }
  dos::get(cv().konst + d.offset, d.data, d.len);
  return true;
}

// p-code of segment defidx, appended to the work area: segments follow each
// other, so a segment's code runs to the next one's start
bool pcodeseg(const ledata& d, uint16_t defidx, uint16_t pbsize) {
  if (defidx > MAXCODESEG) {
    badnum("MAXSEGMENTS", defidx);
    return false;
  }
  if (dos::lin(cv().pc) + d.len > dos::lin(cv().pcode) + pbsize) {
    msg0("MAXPCODE", TAGTXT);
    return false;
  }
  if (d.offset == 0) {
    cv().pfunc[defidx - 1] = cv().pc;
    if (int16_t(defidx) > cv().fcount) cv().fcount = int16_t(defidx);
  }
  dos::move(cv().pc, d.data, d.len);
  cv().pc = dos::fpadd(cv().pc, d.len);
  return true;
}

// one expression per record; one slot stays free for the end mark
bool expression(const ledata& d) {
  if (cv().ecount >= MAXEXPR - 1) {
    msg0("MAXEXPR", TAGTXT);
    return false;
  }
  if (size_t(cv().epc - cv().bufs->ecodebuf) + d.len > ECODESIZE) {
    msg0("MAXECODE", TAGTXT);
    return false;
  }
  cv().expr[cv().ecount++] = cv().epc;
  dos::get(cv().epc, d.data, d.len);
  cv().epc += d.len;
  return true;
}

}  // namespace

farptr parse_txt(int fh, farptr optr, uint16_t pbsize) {
  uint32_t p, end;
  uint16_t defidx;
  if (!body(optr, &p, &end) || !getidx(&p, end, &defidx) || p + 2 > end) {
    shortrec(TAGTXT, "LEDATA");
    return 0;
  }
  ledata d;
  d.offset = b16(p);
  p += 2;
  d.len = uint16_t(end - p);
  d.data = bat(p);
  d.extent = uint32_t(d.offset) + d.len;
  if (defidx == 0 || defidx > MAXSEGIDX) {
    badnum("BADSEGIDX", defidx);
    return 0;
  }
  if (defidx == cv().symbidx) {
    // the fixups that follow the symbol records belong to them
    if (!symbols(d, pbsize)) return 0;
    farptr rec = nxtorec(fh, optr);
    for (; rec && rtype(rec) == FIXUPP; rec = nxtorec(fh, rec))
      if (!fixupp(rec, d.offset, d.len)) return 0;
    return rec;
  }
  bool ok = true;
  if (defidx == cv().constidx)
    ok = constants(d);
  else if (defidx < cv().symbidx && defidx != cv().expridx)
    ok = pcodeseg(d, defidx, pbsize);
  else if (defidx == cv().expridx)
    ok = expression(d);
  return ok ? nxtorec(fh, optr) : 0;
}

}  // namespace krel
