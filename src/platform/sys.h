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
// Watches on folders' names, where the system has them (Linux): a watch on
// folder dir ("" the current one), made before the folder is read, or -1;
// folderchanges appends, in order, every name made or removed in a watched
// folder since its last call, and is false when the system lost some (what
// was read of every folder may then be stale); unwatchfolders ends them all.
int watchfolder(const std::string& dir);
struct folderchange {
  int watch;
  std::string name;
  bool made;  // made, or removed
};
bool folderchanges(std::vector<folderchange>& out);
void unwatchfolders();
// the length of the root a path starts with ("/", "C:\", "C:", "\\srv\share\"):
// the part the case-insensitive search leaves alone
size_t rootlen(const std::string& path);
// fopen of a host path in binary mode; mode is "r", "w", "r+" or "w+"
std::FILE* open(const std::string& path, const char* mode);
// open for writing ("w" or "w+"), made when missing, emptied when there;
// refused (null) when path is a symbolic link, which is never followed
std::FILE* openout(const std::string& path, const char* mode);
// path is a symbolic link (dangling or not)
bool islink(const std::string& path);
// path names anything at all, a dangling link included
bool present(const std::string& path);

}  // namespace krel::dos::sys
