// The one form of every diagnostic: "\n" code " " tag ":  " detail, where the
// detail is "ERROR" or up to three quoted parameters. No line feed follows.
#pragma once
#include <cstdio>

namespace krel {

constexpr int TOKENSIZE = 256;
extern char token[TOKENSIZE];  // shared scratch text for details and numbers
void msg_reset();               // token cleared, messages to standard output
// where messages go from now on (null: standard output, as in a run)
void msgto(std::FILE* f);

void msgd(const char* detail, const char* code, const char* tag);
void msg0(const char* code, const char* tag);
void msg1(const char* code, const char* tag, const char* p1);
void msg2(const char* code, const char* tag, const char* p1, const char* p2);
void msg3(const char* code, const char* tag, const char* p1, const char* p2, const char* p3);

}  // namespace krel
