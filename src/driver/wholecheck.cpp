#include "driver/wholecheck.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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

// The checks of the file and its modules (verifylib) in a session of their
// own, on a thread of their own while the calling thread links: the library
// registered there as wholeopen registered it in the calling session, so
// each pass meets the memory laid out as one session alone would lay it
// out. Their messages are held, to be said before the links'. The thread
// registers at once and then waits to be told to check or to stop, so
// that a caller may make the pass before it registers the library itself.
class piecepass {
 public:
  piecepass(const char* path, uint16_t kilobytes) : s(std::make_unique<session>()) {
    if (!s->ok()) return;
    t = std::thread([this, p = std::string(path), kilobytes] {
      {
        binding b(s->states());
        bool ok = !dos::testfail("second") && open(p.c_str(), kilobytes);
        std::unique_lock<std::mutex> l(m);
        opened = ok ? 1 : 0;
        changed.notify_all();
        changed.wait(l, [this] { return go != 0; });
        if (opened && go > 0) {
          l.unlock();
          msghold held;
          k.path = p.c_str();
          sound = checkpieces(k);
          said = held.take();
        }
      }
      s.reset();  // given back here too, while the links go on
    });
  }
  ~piecepass() {
    if (!t.joinable()) return;
    tell(-1);
    t.join();
  }
  piecepass(const piecepass&) = delete;
  piecepass& operator=(const piecepass&) = delete;
  // has the second session the library registered? Else the caller checks
  // in its own session, as ever; the pass is over then
  bool ready() {
    if (!t.joinable()) return false;
    std::unique_lock<std::mutex> l(m);
    changed.wait(l, [this] { return opened >= 0; });
    return opened == 1;
  }
  void start() { tell(1); }
  // the pass over: its count, its messages said here, and whether it ran
  // without a stray access
  bool finish(verifycount* c) {
    t.join();
    msghold::say(said);
    *c = k.c;
    return sound;
  }

 private:
  // the session's start-up and the library registered there, quietly: the
  // calling session says what registering says
  static bool open(const char* path, uint16_t kilobytes) {
    msghold quiet;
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
  void tell(int what) {
    std::lock_guard<std::mutex> l(m);
    go = what;
    changed.notify_all();
  }

  std::unique_ptr<session> s;
  std::thread t;
  std::mutex m;
  std::condition_variable changed;
  int opened = -1;  // -1 while registering
  int go = 0;       // 1: check, -1: stop
  checking k{};  // its path the thread's own copy
  bool sound = false;
  std::vector<msghold::held> said;
};

wholeahead::wholeahead(const char* at) : path(at), p(std::make_unique<piecepass>(at, run().opts.space)) {}
wholeahead::~wholeahead() = default;

verifycount wholecheck(const char* path, wholeahead* ahead) {
  checking k{path, {}};
  std::unique_ptr<wholeahead> made;
  if (!ahead || ahead->path != path) ahead = (made = std::make_unique<wholeahead>(path)).get();
  piecepass& pieces = *ahead->p;
  linkreport r;
  int rc = LINKFAILED;
  dos::teststop("registered");
  // side by side where the second session has the library, else in turn
  bool beside = pieces.ready(), sound = true;
  if (beside)
    pieces.start();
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
