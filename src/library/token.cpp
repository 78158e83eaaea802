#include "library/token.h"

#include <cstdio>

#include "library/load.h"
#include "library/mtbuf.h"

namespace krel {

namespace {

// Once the stream has ended nothing more is read from it.
int next() {
  syncfile();
  return libs().file ? std::fgetc(libs().file) : EOF;
}
void unread(int c) {
  if (c != EOF) std::ungetc(c, libs().file);
}
bool white(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// the enclosed token from p on; start is its first slot
char* enclosed(char* start, char* p, char d) {
  for (;;) {
    int c = next();
    if (c == EOF) {
      // no closing delimiter: the token ends here, followed by nothing
      *p = 0;
      return p;
    }
    *p = char(c);
    if (*p == d && p > start && p[-1] == '\\') {
      p[-1] = d;
      *p = 0;
      continue;
    }
    if (*p == d) {
      c = next();
      *p = c == EOF ? 0 : char(c);
      return p;
    }
    p++;
  }
}

}  // namespace

char gettokenc() { return char(gettokeni()); }

int gettokeni() {
  int c;
  do c = next();
  while (c == ' ');
  if (c != EOF) {
    int n;
    do n = next();
    while (n == ' ');
    unread(n);
  }
  return c;
}

char* movedeli(char* p, char d) { return enclosed(p, p, d); }

char* gettoken(char** pp, char d) {
  char* start = *pp;
  char* q = start;
  if (d == ' ') {
    for (;;) {
      int c = next();
      if (c == EOF) {
        *q = 0;
        break;
      }
      *q = char(c);
      if (*q == ' ' || *q == '\r') break;
      q++;
    }
  } else {
    int c = next();
    if (c != d) {
      unread(c);
      *start = 0;
      *pp = start + 1;
      return start;
    }
    q = movedeli(start, d);
  }
  // the white space after the token is consumed, the next character is not
  bool read = false;
  int c = 0;
  while (white(*q)) {
    c = next();
    read = true;
    if (c == EOF) break;
    *q = char(c);
  }
  if (read) unread(c);
  *q = 0;
  *pp = q + 1;
  return start;
}

}  // namespace krel
