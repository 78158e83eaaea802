// The host primitives on Windows. Files are opened sharing read, write and
// delete, as POSIX systems share them; still, Windows renames nothing over a
// file that is open, so --commit closes the library it read first. Names
// are UTF-8, as the command line is taken (utf8args), and reach the system
// as UTF-16.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/args.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "platform/sys.h"
#include "platform/wide.h"

namespace krel::dos {

std::wstring wide(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(size_t(n > 0 ? n : 1), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n : 1), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

void utf8args(int& argc, char**& argv) {
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return;
  static std::vector<std::string> held;
  static std::vector<char*> args;
  held.clear();
  for (int k = 0; k < n; k++) held.push_back(utf8(w[k]));
  ::LocalFree(w);
  args.clear();
  for (std::string& a : held) args.push_back(a.data());
  args.push_back(nullptr);
  argc = n;
  argv = args.data();
}

namespace {

constexpr DWORD SHAREALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// errno for a Windows error on path, as POSIX systems name it
int errnoof(DWORD e, const std::string& path) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED: {
      DWORD a = ::GetFileAttributesW(wide(path).c_str());
      return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EACCES;
    }
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_WRITE_PROTECT: return EROFS;
    default: return EIO;
  }
}

// a C runtime handle on a file opened with CreateFile; -1 with errno set on
// failure
int openhandle(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int crtflags) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), access, SHAREALL, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errnoof(::GetLastError(), path);
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtflags | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

std::FILE* streamof(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* f = _fdopen(fd, mode);
  if (!f) _close(fd);
  return f;
}

HANDLE handleof(std::FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }

}  // namespace

namespace sys {

bool exists(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW e;
  HANDLE h = ::FindFirstFileW(wide(dir + "*").c_str(), &e);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string n = utf8(e.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (::FindNextFileW(h, &e));
  ::FindClose(h);
  return names;
}

// no stamp: the case-insensitive search reads a folder again when a name
// is missing from it
folderstamp stampof(const std::string&) { return {}; }

size_t rootlen(const std::string& path) {
  auto sep = [&](size_t k) { return k < path.size() && (path[k] == '\\' || path[k] == '/'); };
  if (sep(0) && sep(1)) {
    // \\server\share\ as one root
    size_t k = path.find_first_of("\\/", 2);
    if (k != std::string::npos) k = path.find_first_of("\\/", k + 1);
    return k == std::string::npos ? path.size() : k + 1;
  }
  if (path.size() >= 2 && path[1] == ':') return sep(2) ? 3 : 2;
  return sep(0) ? 1 : 0;
}

std::FILE* open(const std::string& path, const char* mode) {
  bool update = std::string(mode).find('+') != std::string::npos;
  DWORD access = update ? GENERIC_READ | GENERIC_WRITE : mode[0] == 'r' ? GENERIC_READ : GENERIC_WRITE;
  int crt = update ? _O_RDWR : mode[0] == 'r' ? _O_RDONLY : _O_WRONLY;
  if (mode[0] == 'r')
    return streamof(openhandle(path, access, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, crt),
                    update ? "r+b" : "rb");
  if (mode[0] == 'w')
    return streamof(openhandle(path, access, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, crt),
                    update ? "w+b" : "wb");
  return ::_wfopen(wide(path).c_str(), wide(std::string(mode) + "b").c_str());
}

int writefailure(std::FILE*) { return 0; }

bool islink(const std::string& path) {
  DWORD a = ::GetFileAttributesW(wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool present(const std::string& path) { return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::FILE* openout(const std::string& path, const char* mode) {
  // a link or junction at an output is never written through
  if (islink(path)) {
    errno = EACCES;
    return nullptr;
  }
  return open(path, mode);
}

}  // namespace sys

int dopen(const char* name) {
  int fd = openhandle(hostpath(name, false), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDONLY);
  return fd >= 0 ? fd
                 : openhandle(hostpath(name, true), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDONLY);
}

long dread(int fh, void* dst, size_t n) { return _read(fh, dst, unsigned(n > 0x7FFFFFFF ? 0x7FFFFFFF : n)); }

long dlength(int fh) {
  long long l = _lseeki64(fh, 0, SEEK_END);
  return l >= 0 && l <= 0x7FFFFFFF && _lseeki64(fh, 0, SEEK_SET) == 0 ? long(l) : -1;
}

void dclose(int fh) { _close(fh); }

long dpread(std::FILE* f, void* dst, size_t n, long off) {
  // a read at an offset moves a synchronous handle's position: it is put
  // back, the stream counts on it
  HANDLE h = handleof(f);
  LARGE_INTEGER zero{}, here{};
  if (off < 0 || !::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return -1;
  OVERLAPPED at{};
  at.Offset = DWORD(off);
  DWORD got = 0;
  bool ok = ::ReadFile(h, dst, DWORD(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), &got, &at) ||
            ::GetLastError() == ERROR_HANDLE_EOF;
  if (!::SetFilePointerEx(h, here, nullptr, FILE_BEGIN)) return -1;
  return ok ? long(got) : -1;
}

long dsize(std::FILE* f) {
  HANDLE h = handleof(f);
  LARGE_INTEGER n{};
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !::GetFileSizeEx(h, &n) || n.QuadPart > 0x7FFFFFFF)
    return -1;
  return long(n.QuadPart);
}

long readpieces(std::FILE* f, long off, const piece* p, int n) {
  long total = 0;
  for (int k = 0; k < n; k++) {
    long got = dpread(f, p[k].dst, p[k].len, off + total);
    if (got < 0) return total ? total : -1;
    total += got;
    if (size_t(got) < p[k].len) break;
  }
  return total;
}

long handoff(std::FILE* f) {
  if (std::fflush(f) != 0) return -1;
  long at = std::ftell(f);
  if (at < 0 || _lseeki64(_fileno(f), at, SEEK_SET) != at) return -1;
  return at;
}

bool writedirect(std::FILE* f, const void* src, size_t n, size_t* done) {
  *done = 0;
  const char* c = static_cast<const char*>(src);
  while (*done < n) {
    size_t chunk = n - *done > 0x40000000 ? 0x40000000 : n - *done;
    int w = _write(_fileno(f), c + *done, unsigned(chunk));
    if (w <= 0) return false;
    *done += size_t(w);
  }
  return true;
}

bool handback(std::FILE* f, long pos) { return std::fseek(f, pos, SEEK_SET) == 0; }

// not done here: the writes find their room as they go
bool dreserve(std::FILE*, long, long) { return false; }
void dunreserve(std::FILE*) {}
copier dcopier(std::FILE*) { return copier::none; }
long long sizelimit() { return -1; }
copied copyrange(std::FILE*, long, std::FILE*, long, size_t, size_t* done, bool) {
  *done = 0;
  return copied::cannot;
}

std::FILE* scratch() {
  // tmpfile() of the C runtime writes into the root of the drive, where a
  // user often may not
  wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
  if (!::GetTempPathW(MAX_PATH + 1, dir) || !::GetTempFileNameW(dir, L"krl", 0, name)) return nullptr;
  HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ::DeleteFileW(name);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  return streamof(fd, "w+b");
}

bool isthere(const std::string& path) { return sys::exists(path); }

namespace {
// false with errno set from what Windows said
bool failed(const std::string& path) {
  errno = errnoof(::GetLastError(), path);
  return false;
}
}  // namespace

bool removeifthere(const std::string& path) {
  if (::DeleteFileW(wide(path).c_str())) return true;
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
  errno = errnoof(e, path);
  return false;
}

bool flushpath(const std::string& path) {
  // FlushFileBuffers wants a handle that may write
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHAREALL, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(path);
  bool ok = ::FlushFileBuffers(h);
  if (!ok) failed(path);
  return ::CloseHandle(h) && ok;
}

bool flushstream(std::FILE* f) { return std::fflush(f) == 0 && ::FlushFileBuffers(handleof(f)); }

// MOVEFILE_WRITE_THROUGH returns only when the rename is on disk
bool flushdirof(const std::string&) { return true; }

bool hardlink(const std::string& from, const std::string& to) {
  return ::CreateHardLinkW(wide(to).c_str(), wide(from).c_str(), nullptr) || failed(to);
}

bool replaceable(const std::string& path) {
  // Windows refuses to replace a read-only file; said here too, so the
  // rule does not hang on the file system's driver
  std::wstring w = wide(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return true;
  if (a & FILE_ATTRIBUTE_READONLY) {
    errno = EACCES;
    return false;
  }
  // nor one that a program holds open without sharing its deletion
  HANDLE h = ::CreateFileW(w.c_str(), DELETE, SHAREALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  if (::GetLastError() != ERROR_SHARING_VIOLATION) return true;
  errno = EACCES;
  return false;
}

bool replacefile(const std::string& from, const std::string& to) {
  if (!replaceable(to)) return false;
  return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         failed(to);
}

}  // namespace krel::dos
#endif
