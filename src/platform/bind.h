// Where the code of every layer finds its state. Nothing of the library is
// global: a session (session/session.h) owns one state per subsystem and
// binds them to the calling thread for the length of each call that enters
// it; below the session a subsystem reaches its own state through bound()
// and nothing else. The binding is per thread, so sessions on different
// threads never meet, and a call into another session on the same thread
// binds that one and gives the first back when it returns.
//
// The states are only named here; each is defined by the layer it belongs
// to, and a layer touches no state but its own.
#pragma once

namespace krel {

namespace dos {
struct memory;      // platform/mem.h: the 1 MiB and its allocation service
struct fileside;    // platform/files.h: the reopened stream, the folders read
struct clockstate;  // platform/clock.h: the clock and its memo
}  // namespace dos
struct objspace;   // support/omalloc.h
struct helpers;    // support/msg.h: the message sink, scratch texts, the general heap
struct table;      // entries/obj.h
namespace host {
struct link;  // host/host.h: the host's routines and registers
}
struct tracking;   // host/track.h: code in use
struct registry;   // library/load.h: the library files and streams
struct stream;     // library/mtbuf.h: the read-ahead and the retention pass's output
struct linking;    // runtime/linkentry.h: the links in progress
namespace linkhost {
struct builtin;  // runtime/linkhost.h: the built-in host
}
struct conversion;  // convert/global.h: one object module's conversion
struct runstate;    // driver/run.h: one run of the librarian

// one session's states; a run of the librarian adds its own two
struct parts {
  dos::memory* mem = nullptr;
  dos::fileside* files = nullptr;
  dos::clockstate* clock = nullptr;
  objspace* space = nullptr;
  helpers* help = nullptr;
  table* tab = nullptr;
  host::link* host = nullptr;
  tracking* track = nullptr;
  registry* libs = nullptr;
  stream* io = nullptr;
  linking* link = nullptr;
  linkhost::builtin* builtin = nullptr;
  conversion* conv = nullptr;
  runstate* run = nullptr;
};

// The one mutable variable of namespace scope: what this thread runs in.
// Read on every step of every call: in the shared library too it is found
// at a fixed offset from the thread pointer, not through a lookup per read
// (one pointer of the static TLS that the loader keeps in reserve).
#if defined(__GNUC__) && !defined(_WIN32)
#define KREL_BOUND_TLS __attribute__((tls_model("initial-exec")))
#else
#define KREL_BOUND_TLS
#endif
extern constinit thread_local const parts* boundparts KREL_BOUND_TLS;

// the states of the session this thread runs in (there is always one where
// the library's code runs: every way into it binds one first)
inline const parts& bound() { return *boundparts; }

// For its lifetime, the thread runs in p; the binding before comes back
// after it.
class binding {
 public:
  explicit binding(const parts& p) : was(boundparts) { boundparts = &p; }
  ~binding() { boundparts = was; }
  binding(const binding&) = delete;
  binding& operator=(const binding&) = delete;

 private:
  const parts* was;
};

}  // namespace krel
