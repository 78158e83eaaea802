// What stands around one run of the librarian: the hold on its library
// against a second run, the files it makes that are to go again when it
// fails, and the signals that would otherwise end it without a word. Host
// names throughout (see hostpath).
#pragma once

#include <cstdlib>
#include <cstring>

namespace krel::dos {

enum class lockstate { held, busy, failed };

// an exclusive lock on the lock file path, taken at once or not at all; the
// file is made when missing. busy: another process holds it. failed: the
// file cannot be made or locked (reason() says why). The system releases
// the lock when the process ends, however it ends.
lockstate lockrun(const char* path);
// the lock file removed and the lock given up; nothing when none is held
void unlockrun();

// path, which does not exist yet, is removed by dropstaged and when an
// interrupt or a termination request ends the process (once armed)
void stage(const char* path);
// every staged file removed now and forgotten
void dropstaged();
// the staged files forgotten, left where they are
void unstage();
// from now on an interrupt or a termination request removes the staged
// files and the lock file, says message on stderr and ends the process as
// that signal does
void armsignals(const char* message);

// a write beyond the size limit of the process fails and is reported like
// any other failed write instead of killing the process
void nofilesizesignal();

// a test hook, in test builds only: when KREL_TEST_STOP names point, the
// process stops itself there until it is continued
void teststop(const char* point);
// a test hook, in test builds only: true when KREL_TEST_FAIL names point,
// where the caller then goes the way it goes when that step fails
inline bool testfail([[maybe_unused]] const char* point) {
#ifdef KREL_TEST_HOOKS
  const char* at = std::getenv("KREL_TEST_FAIL");
  return at && std::strcmp(at, point) == 0;
#else
  return false;
#endif
}

// the lock and the staged files forgotten (for a process that runs the
// librarian more than once)
void guard_reset();

}  // namespace krel::dos
