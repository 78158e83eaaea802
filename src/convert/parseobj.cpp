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

farptr obuff;
uint16_t oblen;
uint16_t snamlen, cnamlen;
uint16_t symbnam, constnam, exprnam;
uint16_t symbidx, constidx, expridx;
int16_t firstrec = -1;

namespace {

constexpr uint16_t OBLIM = OBSIZE - 3;  // a record must end here to be handed out unmoved
constexpr int FNAMESIZE = 260;
constexpr const char* TAGTXT = "[parseobj, parse_txt]";
constexpr const char* TAGNAM = "[parseobj, parse_nam]";

// a file image handed over by parse_image; used by one parse_obj at most
struct {
  char name[FNAMESIZE];
  const uint8_t* data;
  uint32_t len, pos;
  bool armed, active;
} image;

// read() from the module file, or from its image
long readobj(int fh, void* dst, size_t n) {
  if (!image.active) return dos::dread(fh, dst, n);
  size_t left = image.len - image.pos;
  if (n > left) n = left;
  std::memcpy(dst, image.data + image.pos, n);
  image.pos += uint32_t(n);
  return long(n);
}

uint32_t boff(farptr p) { return dos::lin(p) - dos::lin(obuff); }
farptr bat(uint32_t off) { return dos::fpadd(obuff, int32_t(off)); }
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
    farptr vcb = dos::fpadd(symb, int32_t(pos));
    if (dos::rd8(dos::fpadd(vcb, VN_NAME - VN_VCB)) == '$') {
      if (ecount >= MAXEXPRSYM) {
        msg0("MAXEXPRSYM", TAGTXT);
        return 0;
      }
      ecount++;
      dos::wr8(vcb, uint8_t(ecount));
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
  std::snprintf(image.name, sizeof image.name, "%s", fname);
  image.data = data;
  image.len = len;
  image.pos = 0;
  image.armed = data != nullptr;
  image.active = false;
}

void parse_reset() {
  image.armed = image.active = false;
  obuff = 0;
  oblen = 0;
  snamlen = cnamlen = 0;
  symbnam = constnam = exprnam = 0;
  symbidx = constidx = expridx = 0;
  firstrec = -1;
}

int parse_open(const char* prgname) {
  char fname[FNAMESIZE];
  int n = std::snprintf(fname, sizeof fname, "%s.obj", prgname);
  int fh = n >= 0 && n < FNAMESIZE ? dos::dopen(fname) : -1;
  if (fh < 0) msg1("FOPEN", "[parseobj, parse_obj]", fname);
  return fh;
}

int parse_obj(const char* prgname, uint16_t pbsize) {
  snamlen = 7;
  cnamlen = 9;
  // a module without LNAMES has none of the three segments
  symbnam = constnam = exprnam = 0;
  symbidx = constidx = expridx = 0;
  dos::fill(obuff, 0, OBSIZE);
  oblen = 0;

  char fname[FNAMESIZE];
  int n = std::snprintf(fname, sizeof fname, "%s.obj", prgname);
  image.active = image.armed && n >= 0 && n < FNAMESIZE && std::strcmp(fname, image.name) == 0;
  image.armed = false;
  int fh = image.active ? -1 : parse_open(prgname);
  if (fh < 0 && !image.active) return 0;
  farptr optr = nxtorec(fh, obuff);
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
  if (image.active)
    image.active = false;
  else
    dos::dclose(fh);
  return optr ? 1 : 0;
}

farptr nxtorec(int fh, farptr optr) {
  // before the first fill nothing is carried over
  bool first = oblen == 0;
  uint32_t next = first ? OBSIZE : boff(optr) + 3 + b16(boff(optr) + 1);
  if (next < OBLIM && next + 3 <= oblen) {
    uint32_t end = next + 3 + b16(next + 1);
    if (end <= OBLIM && end <= oblen) return bat(next);
  }
  // refill: keep the unread tail, read behind it
  uint32_t partrec = next < oblen ? oblen - next : 0;
  dos::move(obuff, bat(next), partrec);
  oblen = uint16_t(partrec);
  while (oblen < OBSIZE) {
    long got = readobj(fh, dos::at(bat(oblen), OBSIZE - oblen), OBSIZE - oblen);
    if (got <= 0) break;
    oblen = uint16_t(oblen + got);
  }
  if (first && oblen > 0) firstrec = b8(0);
  if (oblen == 0) {
    // the file ends between records: end the module as a MODEND would
    dos::wr8(obuff, MODEND);
    dos::wr16(bat(1), 0);
    oblen = 3;
    return obuff;
  }
  uint32_t need = oblen >= 3 ? 3u + b16(1) : 3;
  if (need > OBSIZE) {
    msg0("LONGREC", "[parseobj, nxtorec]");
    return 0;
  }
  if (need > oblen) {
    msg0("EOFREC", "[parseobj, nxtorec]");
    return 0;
  }
  return obuff;
}

farptr parse_nam(int fh, farptr optr) {
  symbnam = constnam = exprnam = 0;
  symbidx = constidx = expridx = 0;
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
      if (symbnam == 0 && namlen == snamlen && std::memcmp(name, "SYMBOLS", namlen) == 0)
        symbnam = i;
      else if (constnam == 0 && namlen == cnamlen && std::memcmp(name, "CONSTANTS", namlen) == 0)
        constnam = i;
      else if (exprnam == 0 && namlen > 0 && namlen <= 4 && std::memcmp(name, "EXPR", namlen) == 0)
        exprnam = i;  // "E", "EX" and "EXP" name it too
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
    if (namidx == symbnam)
      symbidx = seg;
    else if (namidx == constnam)
      constidx = seg;
    else if (namidx == exprnam)
      expridx = seg;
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
  if (int32_t(d.extent / VN_SIZE) > symb_cnt) symb_cnt = int16_t(d.extent / VN_SIZE);
  if (symb_cnt > MAXSYMB) {
    msg0("MAXSYMBOLS", TAGTXT);
    return false;
  }
  uint32_t room = pbsize >= PCHEADSIZE ? pbsize - PCHEADSIZE : 0;
  if (room > pc_symsize(MAXSYMB) - PCHEADSIZE) room = pc_symsize(MAXSYMB) - PCHEADSIZE;
  if (d.extent > room) {
    msg1("BADOFFSET", TAGTXT, "SYMBOLS");
    return false;
  }
  if (d.offset == 0) ecount = 0;
  dos::move(dos::fpadd(symb, d.offset), d.data, d.len);
  return true;
}

bool constants(const ledata& d) {
  if (int32_t(d.extent / CONSTSIZE) > const_cnt) const_cnt = int16_t(d.extent / CONSTSIZE);
  if (const_cnt > MAXCONST) {
    msg0("MAXCONSTANTS", TAGTXT);
    return false;
  }
  if (d.extent > KBUFSIZE) {
    msg1("BADOFFSET", TAGTXT, "CONSTANTS");
    return false;
  }
  dos::get(konst + d.offset, d.data, d.len);
  return true;
}

// p-code of segment defidx, appended to the work area: segments follow each
// other, so a segment's code runs to the next one's start
bool pcodeseg(const ledata& d, uint16_t defidx, uint16_t pbsize) {
  if (defidx > MAXCODESEG) {
    badnum("MAXSEGMENTS", defidx);
    return false;
  }
  if (dos::lin(pc) + d.len > dos::lin(pcode) + pbsize) {
    msg0("MAXPCODE", TAGTXT);
    return false;
  }
  if (d.offset == 0) {
    pfunc[defidx - 1] = pc;
    if (int16_t(defidx) > fcount) fcount = int16_t(defidx);
  }
  dos::move(pc, d.data, d.len);
  pc = dos::fpadd(pc, d.len);
  return true;
}

// one expression per record; one slot stays free for the end mark
bool expression(const ledata& d) {
  if (ecount >= MAXEXPR - 1) {
    msg0("MAXEXPR", TAGTXT);
    return false;
  }
  if (size_t(epc - ecodebuf) + d.len > ECODESIZE) {
    msg0("MAXECODE", TAGTXT);
    return false;
  }
  expr[ecount++] = epc;
  dos::get(epc, d.data, d.len);
  epc += d.len;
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
  if (defidx == symbidx) {
    // the fixups that follow the symbol records belong to them
    if (!symbols(d, pbsize)) return 0;
    farptr rec = nxtorec(fh, optr);
    for (; rec && rtype(rec) == FIXUPP; rec = nxtorec(fh, rec))
      if (!fixupp(rec, d.offset, d.len)) return 0;
    return rec;
  }
  bool ok = true;
  if (defidx == constidx)
    ok = constants(d);
  else if (defidx < symbidx && defidx != expridx)
    ok = pcodeseg(d, defidx, pbsize);
  else if (defidx == expridx)
    ok = expression(d);
  return ok ? nxtorec(fh, optr) : 0;
}

}  // namespace krel
