/*
 * Gives the library its heap and small text routines. Blocks come from the bound session's heap
 * operations behind a hidden header, so a pointer from _xalloc must go back through _xfree, not
 * directly to free. strcpyn and efree report trouble through msg1, not by their results.
 */
#include "support/clib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/msg.h"

namespace krel {

void setheap(heapops ops) {
  // Both or neither are taken, since a block must be released by the partner of what allocated it.
  // For the same reason, change the heap only while no blocks are live.
  if (ops.alloc && ops.release)
    help().heap = ops;
  else
    help().heap = {std::malloc, std::free};
}

// Each block carries its size in front, so that a resize knows how much of
// the old contents to keep.
constexpr size_t XHEAD = 16;

void* _xalloc(uint16_t size) {
  auto* raw = static_cast<unsigned char*>(help().heap.alloc(size + XHEAD));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  return raw + XHEAD;
}

void _xfree(void* block) {
  if (block) help().heap.release(static_cast<unsigned char*>(block) - XHEAD);
}

uint16_t xsize(const void* block) {
  uint16_t size = 0;
  if (block) std::memcpy(&size, static_cast<const unsigned char*>(block) - XHEAD, sizeof size);
  return size;
}

void* xgrow(void* buf, uint16_t size) {
  void* b = _xalloc(size);
  // On failure the old block is untouched and still belongs to the caller.
  if (!b) return nullptr;
  if (buf) {
    uint16_t old = xsize(buf);
    std::memcpy(b, buf, old < size ? old : size);
    _xfree(buf);
  }
  return b;
}

// A positive n is the buffer size with its terminator: 4 turns "abcdef" into "abc". A negative n
// drops leading characters: -2 turns "abcd" into "cd", and memmove lets dst be src itself.
char* strcpyn(char* dst, const char* src, int16_t n) {
  bool cut = false;
  if (n >= 0) {
    int i = 0;
    while (src[i] && i < n - 1) {
      dst[i] = src[i];
      i++;
    }
    dst[i > 0 ? i : 0] = 0;
    cut = src[i] != 0;
  } else {
    size_t k = size_t(-int(n));
    size_t len = std::strlen(src);
    if (k < len)
      std::memmove(dst, src + k, len - k + 1);
    else {
      dst[0] = 0;
      cut = len > 0;
    }
  }
  if (cut) msg1("LONGSTR", "[strcpyn]", dst);
  return dst;
}

// Writes n - 1 characters and a terminator, so 5 gives four; 1 or less gives an empty string.
char* strsetn(char* dst, char ch, int16_t n) {
  int i = 0;
  for (; i < n - 1; i++) dst[i] = ch;
  dst[i] = 0;
  return dst;
}

void efree(void* block, const char* tag, const char* name) {
  if (block)
    _xfree(block);
  else
    msg1("FREE", tag, name);
}

int16_t parcpyt(char* dst, const char* text, int16_t line, int16_t word) {
  const char* t = text;
  for (int l = 0; l < line; l++) {
    while (*t && *t != '\n') t++;
    if (!*t) {
      dst[0] = 0;
      return 0;
    }
    t++;
  }
  for (int w = 0; w < word; w++) {
    while (*t && *t != ' ') t++;
    while (*t == ' ') t++;
    if (!*t) {
      dst[0] = 0;
      return 0;
    }
  }
  int i = 0;
  while (t[i] && t[i] != ' ' && t[i] != '\r' && t[i] != '\n') {
    dst[i] = t[i];
    i++;
  }
  dst[i] = 0;
  return 1;
}

char* bl2zero(char* s) {
  for (char* c = s; *c; c++)
    if (*c == ' ') *c = '0';
  return s;
}

char* lower(char* s) {
  for (char* c = s; *c; c++)
    if (*c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
  return s;
}

char* upper(char* s) {
  for (char* c = s; *c; c++)
    if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
  return s;
}

void _putcs(const char* p) { strcpyn(help().s_stack, p, SSTACKSIZE); }
void _print() { std::printf("%s", help().s_stack); }
void _printnl() { std::printf("\n"); }

// Returns a pointer into path, not a copy; a path ending in a separator gives an empty string.
const char* leafname(const char* path) {
  const char* leaf = path;
  for (const char* c = path; *c; c++)
    if (*c == '/' || *c == '\\') leaf = c + 1;
  return leaf;
}

}  // namespace krel
