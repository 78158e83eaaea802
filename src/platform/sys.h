// What the MS-DOS file layer needs from the host system, one small set of
// primitives per system (sys_posix.cpp, sys_windows.cpp); files.cpp builds
// the DOS names, the case-insensitive search and the streams on them.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace krel::dos::sys {

// the separator host paths are written with
#ifdef _WIN32
constexpr char SEP = '\\';
#else
constexpr char SEP = '/';
#endif

bool exists(const std::string& path);
// the names in directory dir ("" is the current one), without "." and "..";
// empty when it cannot be read
std::vector<std::string> listdir(const std::string& dir);
// what a folder's names were last changed at: a folder whose stamp is the
// same as at a read of it holds the names it held then (valid is false
// where the system gives no such stamp)
struct folderstamp {
  bool valid = false;
  long long mtime = 0, ctime = 0;  // nanoseconds
  unsigned long long ino = 0, dev = 0;
  bool operator==(const folderstamp&) const = default;
};
folderstamp stampof(const std::string& dir);
// the length of the root a path starts with ("/", "C:\", "C:", "\\srv\share\"):
// the part the case-insensitive search leaves alone
size_t rootlen(const std::string& path);
// fopen of a host path in binary mode; mode is "r", "w", "r+" or "w+"
std::FILE* open(const std::string& path, const char* mode);
// open for writing ("w" or "w+"), made when missing, emptied when there;
// refused (null) when path is a symbolic link, which is never followed
std::FILE* openout(const std::string& path, const char* mode);
// the errno of the first write of stream f (one of openout) that failed, or
// 0 when none failed or the system keeps no record
int writefailure(std::FILE* f);
// path is a symbolic link (dangling or not)
bool islink(const std::string& path);
// path names anything at all, a dangling link included
bool present(const std::string& path);

}  // namespace krel::dos::sys
