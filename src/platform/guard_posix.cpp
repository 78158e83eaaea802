// The guard of a run on POSIX systems: flock on the lock file, signal
// handlers that remove the staged files, SIGXFSZ ignored, SIGSTOP for the
// test hook.
#ifndef _WIN32
#include "platform/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krel::dos {

namespace {

constexpr int PATHMAX = 4096;
constexpr int STAGEMAX = 4;
constexpr int LOCKTRIES = 16;

// fixed buffers: the signal handler reads them and must not allocate
int lockfd = -1;
char lockpath[PATHMAX];
char staged[STAGEMAX][PATHMAX];
volatile std::sig_atomic_t nstaged;
char sigmessage[PATHMAX];
bool armed;

bool copypath(char* to, const char* from) {
  if (std::strlen(from) >= PATHMAX) return false;
  std::strcpy(to, from);
  return true;
}

extern "C" void onsignal(int sig) {
  for (int k = 0; k < nstaged; k++) ::unlink(staged[k]);
  if (lockfd >= 0) ::unlink(lockpath);
  ssize_t w = ::write(2, sigmessage, std::strlen(sigmessage));
  (void)w;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

lockstate lockrun(const char* path) {
  if (lockfd >= 0) unlockrun();
  if (!copypath(lockpath, path)) {
    errno = ENAMETOOLONG;
    return lockstate::failed;
  }
  for (int tries = 0; tries < LOCKTRIES; tries++) {
    // never through a link: the lock file is made where the library lies
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return lockstate::failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return e == EWOULDBLOCK ? lockstate::busy : lockstate::failed;
    }
    // a run that ended in the meantime removed the file it held: a lock on
    // that file would shut out nobody, so the name is opened again
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      lockfd = fd;
      return lockstate::held;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return lockstate::failed;
}

void unlockrun() {
  if (lockfd < 0) return;
  // removed while still held, so a run that opens the name afterwards
  // makes a new file and the next one finds that
  ::unlink(lockpath);
  ::close(lockfd);
  lockfd = -1;
}

void stage(const char* path) {
  if (nstaged >= STAGEMAX || !copypath(staged[nstaged], path)) return;
  nstaged = nstaged + 1;
}

void dropstaged() {
  for (int k = 0; k < nstaged; k++) ::unlink(staged[k]);
  nstaged = 0;
}

void unstage() { nstaged = 0; }

void armsignals(const char* message) {
  std::snprintf(sigmessage, sizeof sigmessage, "%s", message);
  struct sigaction sa {};
  sa.sa_handler = onsignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  armed = true;
}

void nofilesizesignal() { std::signal(SIGXFSZ, SIG_IGN); }

void teststop([[maybe_unused]] const char* point) {
#ifdef KREL_TEST_HOOKS
  const char* at = std::getenv("KREL_TEST_STOP");
  if (!at || std::strcmp(at, point) != 0) return;
  std::fflush(stdout);
  std::raise(SIGSTOP);
#endif
}

void guard_reset() {
  unlockrun();
  nstaged = 0;
  if (armed) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    armed = false;
  }
}

}  // namespace krel::dos
#endif
