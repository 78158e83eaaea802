// The one form of every diagnostic: "\n" code " " tag ":  " detail, where the
// detail is "ERROR" or up to three quoted parameters. No line feed follows.
// Every message goes through one sink: standard output unless a caller (a
// host of the run-time side, a listing in JSON) takes them as records.
#pragma once
#include <string>
#include <vector>

#include "support/clib.h"

namespace krel {

constexpr int TOKENSIZE = 256;

// one message as data: code, tag, the detail as printed, and the parameters
// it was made of (none for "ERROR" and for a detail given whole)
struct message {
  const char* code;
  const char* tag;
  const char* detail;
  int nparam;
  const char* param[3];
};
using msgsink = void (*)(const message& m, void* ctx);

// One session's helpers (messages, texts, the general heap): where its
// messages go, its scratch texts, and its heap.
struct helpers {
  msgsink sink = nullptr;  // null: standard output
  void* sinkctx = nullptr;
  char token[TOKENSIZE] = {};  // shared scratch text for details and numbers
  char s_stack[SSTACKSIZE] = {};
  heapops heap{std::malloc, std::free};
};
helpers& help();  // those of the session this thread runs in
// the scratch text for details and numbers
inline char (&token())[TOKENSIZE] { return help().token; }

// where messages go from now on; nullptr: standard output
void setmsgsink(msgsink sink, void* ctx);
// the message in its printed form, without the leading line feed, into t
void msgtext(const message& m, char* t, int n);

// Holds back every message said while it lives: a step that is tried again
// says nothing of a first failure. pass() hands them on, in order, to the
// sink that was in place before; otherwise they are dropped.
class msghold {
 public:
  msghold();
  ~msghold();
  msghold(const msghold&) = delete;
  msghold& operator=(const msghold&) = delete;
  void pass();
  // is the message held last of this code and tag?
  bool lastis(const char* code, const char* tag) const;

  // a message held, as values that outlive its session
  struct held {
    std::string code, tag, detail, param[3];
    int nparam;
  };
  // the messages held so far, taken out (another session may say them)
  std::vector<held> take();
  // each message, in order, to the sink of the session this thread runs in
  static void say(const std::vector<held>& list);

 private:
  static void keep(const message& m, void* self);
  std::vector<held> got;
  msgsink prev;
  void* prevctx;
  bool on;
};

void msg0(const char* code, const char* tag);
void msg1(const char* code, const char* tag, const char* p1);
void msg2(const char* code, const char* tag, const char* p1, const char* p2);
void msg3(const char* code, const char* tag, const char* p1, const char* p2, const char* p3);

// The memory access refused since the last take, if any, taken and said as
// MEMFAULT with tag, what was running and where: true when there was one.
// The owner of a faultguard calls it when the guarded step is done.
bool sayfault(const char* tag, const char* what);

}  // namespace krel
