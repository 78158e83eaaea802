// Putting a new file in the place of an old one so that a crash at any
// moment leaves one of the two whole under the old name: flushing a file
// and the directory entry of a rename to disk, a second name for a file,
// and the rename over an existing file. Paths are host paths (hostpath).
#pragma once
#include <cstdio>
#include <string>

namespace krel::dos {

bool isthere(const std::string& path);
// false only when the file is there and stays
bool removeifthere(const std::string& path);
// the file's data on disk
bool flushpath(const std::string& path);
// a stream's buffered bytes and its file's data on disk
bool flushstream(std::FILE* f);
// the directory entry of what was renamed to path on disk
bool flushdirof(const std::string& path);
// a hard link to from, named to; false where the volume has none
bool hardlink(const std::string& from, const std::string& to);
// false when the system would refuse to replace path whatever is done
// (Windows: a read-only file, or one another program holds open), errno set
bool replaceable(const std::string& path);
// from renamed to to, an existing to replaced at once (never missing in
// between); false when to cannot be replaced (on Windows: while another
// program has it open, or when it is read-only)
bool replacefile(const std::string& from, const std::string& to);

// can a file be replaced while another program holds it open, or when it is
// read-only? POSIX systems say yes, Windows no
#ifdef _WIN32
constexpr bool REPLACESHELD = false;
#else
constexpr bool REPLACESHELD = true;
#endif

}  // namespace krel::dos
