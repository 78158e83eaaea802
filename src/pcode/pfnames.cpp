// Reads a finished p-code buffer only: konst (the end of the symbol table)
// and length from its header, and from each symbol record after the first
// its name and the low word of its vcb, the offset of its code or 0.
#include "pcode/pfnames.h"

#include <cstdio>
#include <cstring>

#include "pcode/pcode.h"
#include "support/msg.h"

namespace krel {

namespace {

// blank after the name, number and offset with their blanks, the coming
// length with its blank, and the NUL: each number at most 6 characters
constexpr size_t GROUPROOM = 22;
constexpr const char* TAG = "[interp, get_pfnames]";

// appends a 16-bit value in decimal, as a signed number, and a blank
void putnum(char* namebuf, size_t* pos, uint16_t v) {
  int x = int16_t(v);
  char d[8];
  size_t n = 0;
  for (unsigned u = unsigned(x < 0 ? -x : x); n == 0 || u; u /= 10) d[n++] = char('0' + u % 10);
  char* at = namebuf + *pos;
  if (x < 0) *at++ = '-';
  while (n) *at++ = d[--n];
  *at++ = ' ';
  *at = 0;
  *pos = size_t(at - namebuf);
}

// the next blank-separated word from *at on, cut out in place; null at the end
char* word(char** at) {
  char* c = *at;
  while (*c == ' ') c++;
  if (!*c) return nullptr;
  char* t = c;
  while (*c && *c != ' ') c++;
  if (*c) *c++ = 0;
  *at = c;
  return t;
}

}  // namespace

bool pfnext(char** at, pfgroup* g) {
  g->name = word(at);
  g->num = g->name ? word(at) : nullptr;
  g->off = g->num ? word(at) : nullptr;
  g->len = g->off ? word(at) : nullptr;
  return g->len != nullptr;
}

char* get_pfnames(dos::farptr pbuff, char* namebuf, uint16_t nsize) {
  if (nsize < 2) {
    msg0("Buffer too small", TAG);
    return nullptr;
  }
  namebuf[0] = ' ';
  namebuf[1] = 0;
  size_t pos = 1;
  uint16_t prev = 0;  // offset of the last block listed; 0 before the first
  uint16_t symend = pc_konst(pbuff);
  uint16_t length = pc_length(pbuff);
  for (uint32_t k = 1; pc_symsize(k) < symend; k++) {
    dos::farptr rec = pc_record(pbuff, k);
    uint16_t off = vn_code(rec);
    if (off == 0) continue;
    if (prev != 0) putnum(namebuf, &pos, uint16_t(off - prev));
    prev = off;

    // the list is split at blanks, so a name must be one word within its field
    char name[VN_NAMESIZE + 1];
    vn_name(name, rec);
    size_t nlen = strnlen(name, VN_NAMESIZE);
    bool word = nlen > 0 && nlen < VN_NAMESIZE;
    for (size_t c = 0; c < nlen; c++) word = word && uint8_t(name[c]) > ' ';
    if (!word) {
      char num[12];
      std::snprintf(num, sizeof num, "%u", unsigned(k));
      msg2("BADNAME", TAG, name, num);
      return nullptr;
    }
    if (pos + nlen + GROUPROOM >= nsize) {
      msg0("Buffer too small", TAG);
      return nullptr;
    }
    std::memcpy(namebuf + pos, name, nlen);
    pos += nlen;
    namebuf[pos++] = ' ';
    putnum(namebuf, &pos, uint16_t(k));
    putnum(namebuf, &pos, off);
  }
  if (prev != 0) putnum(namebuf, &pos, uint16_t(length - prev));
  namebuf[pos] = 0;
  return namebuf;
}

}  // namespace krel
