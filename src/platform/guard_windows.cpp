// The guard of a run on Windows: the lock file is held open without sharing
// and deleted when its handle closes, which the system does when the process
// ends however it ends; Ctrl-C and Ctrl-Break remove the staged files. There
// is no file size signal, and the test hook has no way to stop the process.
#ifdef _WIN32
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/guard.h"
#include "platform/wide.h"

namespace krel::dos {

namespace {

constexpr int PATHMAX = 4096;
constexpr int STAGEMAX = 4;

HANDLE lockh = INVALID_HANDLE_VALUE;
// the system's names, ready for the handler
wchar_t staged[STAGEMAX][PATHMAX];
volatile LONG nstaged;
char sigmessage[PATHMAX];
bool armed;

BOOL WINAPI onctrl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
  for (LONG k = 0; k < nstaged; k++) ::DeleteFileW(staged[k]);
  DWORD w;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), sigmessage, DWORD(std::strlen(sigmessage)), &w, nullptr);
  ::ExitProcess(2);
}

}  // namespace

lockstate lockrun(const char* path) {
  unlockrun();
  // no sharing: a second run's open fails until this handle is closed
  lockh = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lockh != INVALID_HANDLE_VALUE) return lockstate::held;
  DWORD e = ::GetLastError();
  errno = e == ERROR_SHARING_VIOLATION ? EBUSY : e == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return e == ERROR_SHARING_VIOLATION ? lockstate::busy : lockstate::failed;
}

void unlockrun() {
  if (lockh == INVALID_HANDLE_VALUE) return;
  ::CloseHandle(lockh);
  lockh = INVALID_HANDLE_VALUE;
}

void stage(const char* path) {
  std::wstring w = wide(path);
  if (nstaged >= STAGEMAX || w.size() >= PATHMAX) return;
  w.copy(staged[nstaged], w.size());
  staged[nstaged][w.size()] = L'\0';
  nstaged = nstaged + 1;
}

void dropstaged() {
  for (LONG k = 0; k < nstaged; k++) ::DeleteFileW(staged[k]);
  nstaged = 0;
}

void unstage() { nstaged = 0; }

void armsignals(const char* message) {
  std::snprintf(sigmessage, sizeof sigmessage, "%s", message);
  if (!armed) ::SetConsoleCtrlHandler(onctrl, TRUE);
  armed = true;
}

void nofilesizesignal() {}

void teststop(const char*) {}

void guard_reset() {
  unlockrun();
  nstaged = 0;
  if (armed) ::SetConsoleCtrlHandler(onctrl, FALSE);
  armed = false;
}

}  // namespace krel::dos
#endif
