// MS-DOS file names on Linux: "\" separates directories, and a file opened
// for reading is found case-insensitively when the exact name is missing,
// so a project copied from MS-DOS with upper-case names runs unchanged.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace krel::dos {

// the host path for a name; for reading, each missing component is matched
// case-insensitively against its directory
std::string hostpath(const char* name, bool reading);
// fopen with DOS names; modes "r", "rb", "wb", "wt" ("t" is dropped)
std::FILE* dfopen(const char* name, const char* mode);
// freopen with DOS names: closes whatever the stream had open, then opens
// name (no name: the stream is only closed, and the result is null)
std::FILE* dfreopen(const char* name, const char* mode, std::FILE* stream);
// dfreopen, except that the stream dfreopen last opened on the same name
// and mode is kept as it is (errors cleared, position wherever it was): for
// readers that seek before every read
std::FILE* dfreopenkeep(const char* name, const char* mode, std::FILE* stream);
// raised by every dfreopen: what was read from a stream before may be stale
uint32_t reopencount();
// no stream remembered as reopened, the count back to 0
void files_reset();
// the rest of an open stream appended to b; false on a read error
bool readall(std::FILE* f, std::vector<uint8_t>& b);
// unbuffered handle for reading; -1 on failure
int dopen(const char* name);
// up to n bytes at offset off of the stream's file, its position left as
// it is: the count read, -1 on failure
long readat(std::FILE* f, long off, void* dst, size_t n);
// a destination of a scattered read
struct piece {
  void* dst;
  size_t len;
};
// the file's bytes from offset off on into the pieces one after another, as
// one positioned read: the count read, -1 on failure
long readpieces(std::FILE* f, long off, const piece* p, int n);
// Direct writes to a stream's file: handoff writes what the stream holds
// and gives the file's position (-1 on failure); writedirect then writes
// there (false on failure, *done the bytes written); handback gives the
// stream its file again at position pos.
long handoff(std::FILE* f);
bool writedirect(std::FILE* f, const void* src, size_t n, size_t* done);
bool handback(std::FILE* f, long pos);
// the size of the regular file behind a stream; false for anything else
bool regularsize(std::FILE* f, long* size);

}  // namespace krel::dos
