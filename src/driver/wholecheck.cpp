#include "driver/wholecheck.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/run.h"
#include "library/load.h"
#include "platform/guard.h"
#include "runtime/linkcheck.h"
#include "session/session.h"
#include "support/msg.h"

namespace krel {

namespace {

constexpr char TAG[] = "[verify]";

struct opening {
  bool (*f)(void*);
  void* arg;
  bool ok;
};

struct checking {
  const char* path;
  verifycount c;
};

// verifylib of the session this thread runs in, guarded: false after a
// stray access (said)
bool checkpieces(checking& k) {
  return linkguard(
      "verify", [](void* a) {
        auto* q = static_cast<checking*>(a);
        q->c = verifylib(q->path);
      }, &k);
}

}  // namespace

bool wholeprepare() { return linkprepare(); }

bool wholeopen(bool (*f)(void*), void* arg) {
  opening o{f, arg, false};
  bool sound = linkguard(
      "loadnam", [](void* a) {
        auto* q = static_cast<opening*>(a);
        q->ok = q->f(q->arg);
      }, &o);
  return sound && o.ok;
}

namespace {

// The checks of the file and its modules (verifylib) in a session of their
// own, on a thread of their own while the calling thread links: the library
// registered there as wholeopen registered it in the calling session, so
// each pass meets the memory laid out as one session alone would lay it
// out. Their messages are held, to be said before the links'.
class piecepass {
 public:
  piecepass() : s(std::make_unique<session>()) {}
  ~piecepass() {
    if (t.joinable()) t.join();
  }
  piecepass(const piecepass&) = delete;
  piecepass& operator=(const piecepass&) = delete;
  // the session made and the library registered; false when either cannot
  // be had (the caller then checks in its own session, as ever)
  bool open(const char* path, uint16_t kilobytes) {
    if (!s->ok()) return false;
    binding b(s->states());
    msghold quiet;  // the calling session has said what registering says
    if (!wholeprepare()) return false;
    struct reg {
      const char* path;
      uint16_t kilobytes;
    } r{path, kilobytes};
    return wholeopen(
        [](void* a) {
          auto* q = static_cast<reg*>(a);
          return c_main(q->kilobytes, "[dev]") && loadpath(q->path);
        },
        &r);
  }
  void start(const char* path) {
    t = std::thread([this, path] {
      {
        binding b(s->states());
        msghold held;
        k = {path, {}};
        sound = checkpieces(k);
        said = held.take();
      }
      s.reset();  // given back here too, while the links go on
    });
  }
  // the pass over: its count, its messages said here, and whether it ran
  // without a stray access
  bool finish(verifycount* c) {
    t.join();
    msghold::say(said);
    *c = k.c;
    return sound;
  }

 private:
  std::unique_ptr<session> s;
  std::thread t;
  checking k{};
  bool sound = false;
  std::vector<msghold::held> said;
};

}  // namespace

verifycount wholecheck(const char* path) {
  checking k{path, {}};
  piecepass pieces;
  linkreport r;
  int rc = LINKFAILED;
  dos::teststop("registered");
  // side by side where the second session has the library, else in turn
  bool beside = pieces.open(path, run().opts.space), sound = true;
  if (beside)
    pieces.start(path);
  else
    sound = checkpieces(k);
  std::vector<msghold::held> linksaid;
  if (sound) {
    msghold held;
    rc = linkcheck(path, linkdefault(), &r);
    linksaid = held.take();
  }
  if (beside) sound = pieces.finish(&k.c);
  // after a stray access the links are not asked for
  if (sound) msghold::say(linksaid);
  if (!sound) {
    k.c.problems++;
    return k.c;
  }
  int unlinked = 0;
  for (const linkresult& l : r.results) {
    if (l.linked) continue;
    std::string loaded;
    for (const linkloaded& e : l.loaded)
      loaded += (loaded.empty() ? "" : ", ") + e.type + " " + e.name + " " + std::to_string(e.len) + " bytes";
    msg3("NOLINK", TAG, l.name.c_str(), l.reason.c_str(), loaded.empty() ? "nothing loaded" : loaded.c_str());
    unlinked++;
  }
  // a stray access or a refused unload has said so itself
  k.c.problems += unlinked + (rc != LINKOK && !unlinked ? 1 : 0);
  return k.c;
}

}  // namespace krel
