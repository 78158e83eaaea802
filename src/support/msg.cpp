#include "support/msg.h"

#include <cstdio>
#include <cstring>

#include "platform/mem.h"

namespace krel {

char token[TOKENSIZE];

void msg_reset() { std::memset(token, 0, sizeof token); }

void msgd(const char* detail, const char* code, const char* tag) {
  // after a refused access what would follow is noise: the fault is the news
  if (dos::faulted()) return;
  std::printf("\n%s %s:  %s", code, tag, detail);
}

void msg0(const char* code, const char* tag) { msgd("ERROR", code, tag); }

// details longer than token are cut to it
void msg1(const char* code, const char* tag, const char* p1) {
  std::snprintf(token, sizeof token, "P1='%s'", p1);
  msgd(token, code, tag);
}

void msg2(const char* code, const char* tag, const char* p1, const char* p2) {
  std::snprintf(token, sizeof token, "P1='%s' P2='%s'", p1, p2);
  msgd(token, code, tag);
}

void msg3(const char* code, const char* tag, const char* p1, const char* p2, const char* p3) {
  std::snprintf(token, sizeof token, "P1='%s' P2='%s' P3='%s'", p1, p2, p3);
  msgd(token, code, tag);
}

}  // namespace krel
