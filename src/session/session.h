// A session: everything the library keeps, for one interpreter or one run
// of the librarian. It owns one state per subsystem and binds them to the
// calling thread while a call runs in it (platform/bind.h), so sessions
// never share anything: one per thread, or several on one thread, each
// entered in turn. The command line runs one; a host of the run-time
// library holds its own behind a handle (include/krel/runtime.h).
#pragma once
#include <cstdint>

#include "entries/obj.h"
#include "host/host.h"
#include "host/track.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "platform/bind.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/mem.h"
#include "runtime/linkentry.h"
#include "runtime/linkhost.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

struct session {
  session();
  // everything the session holds given back: its files closed, its tables
  // and texts freed; its memory goes with it
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // false when the session's memory could not be had: nothing may run in it
  bool ok() const { return mem.bytes != nullptr; }
  // the states of the session, to bind (with more of a run's own)
  const parts& states() const { return all; }

  dos::memory mem;
  dos::fileside files;
  dos::clockstate clock;
  objspace space;
  helpers help;
  table tab;
  host::link host;
  tracking track;
  registry libs;
  stream io;
  linking link;
  linkhost::builtin builtin;

 private:
  parts all;
};

// Start-up (c_main) of the session this thread runs in: the hooks put into
// the host's handler table when a host is attached, the empty entry table,
// the table of library names, the run-time list text and an object space of
// kilobytes. 1, or 0 after a message tagged tag (CALLOC, what could not be
// had).
int c_main(uint16_t kilobytes, const char* tag);

}  // namespace krel
