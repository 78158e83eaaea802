// MS-DOS file names on the host: "\" and "/" both separate directories, and
// a file opened for reading is found case-insensitively when the exact name
// is missing, so a project copied from MS-DOS with upper-case names runs
// unchanged. Every file is binary: text files carry their CR LF themselves.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sys.h"

namespace krel::dos {

// One read of a folder serves every case-insensitive lookup in it; after a
// few lookups (each a scan), through an index of its names by their folded form
// (the first in the folder's order kept, as a scan finds it). A name that
// the read does not know is not there in any case while the folder's stamp
// (the time its names last changed) is what it was at the read; when the
// stamp has changed, the folder is read again. So a folder is read once
// however many names are missing from it, until a name is made or removed
// in it. A file made by this process drops the read of every folder, and
// so does an open of a found name that fails.
struct folder {
  std::vector<std::string> names;
  std::unordered_map<std::string, const std::string*> index;
  std::unordered_set<std::string> exact;  // the names as they are, with the index
  int lookups = 0;
  sys::folderstamp stamp;  // at the read, when it did not change during it
};
// One session's files: the folders it has read, and the stream dfreopen
// opened last, with its name and mode.
struct fileside {
  std::unordered_map<std::string, folder> folders;
  std::FILE* reopened = nullptr;
  std::string reopenname, reopenmode;
  uint32_t reopens = 0;
};

// the host path for a name; for reading, each missing component is matched
// case-insensitively against its directory
std::string hostpath(const char* name, bool reading);
// fopen with DOS names; modes "r", "rb", "wb", "wt" ("t" is dropped). A
// file opened for writing is never opened through a symbolic link.
std::FILE* dfopen(const char* name, const char* mode);
// true when name is a symbolic link, whether or not it points anywhere
bool islink(const char* name);
// true when name is there in any form (a file, a folder, a link); anycase:
// also under another case, as a file to read is found
bool present(const char* name, bool anycase = false);
// true when the two names are one file that is there
bool samefile(const char* a, const char* b);
// fclose that says a write the stream held back failed: 0, or EOF with
// reason() telling the first failure
int dfclose(std::FILE* f);
// the system's own words for the last failed call on a file
const char* reason();
// freopen with DOS names: closes whatever the stream had open, then opens
// name (no name: the stream is only closed, and the result is null)
std::FILE* dfreopen(const char* name, const char* mode, std::FILE* stream);
// dfreopen, except that the stream dfreopen last opened on the same name
// and mode is kept as it is (errors cleared, position wherever it was): for
// readers that seek before every read
std::FILE* dfreopenkeep(const char* name, const char* mode, std::FILE* stream);
// raised by every dfreopen: what was read from a stream before may be stale
uint32_t reopencount();
// the rest of an open stream appended to b; false on a read error
bool readall(std::FILE* f, std::vector<uint8_t>& b);
// the whole file name (a DOS name, or a host path) appended to b; false
// when it cannot be opened or read
bool readfile(const char* name, std::vector<uint8_t>& b);
// unbuffered handle for reading; -1 on failure
int dopen(const char* name);
// After the exact host path p of a name failed to open for reading with
// error err (attempt 0), or what attempt 0 gave failed too (attempt 1):
// the next host path to try, found case-insensitively; "" when there is
// none. The openers of this layer go through it.
std::string retrypath(const std::string& p, int err, int attempt);
// the host path p names in another case in a folder this run has read and
// found without a file of p's exact name: opened first, without a search
// for p itself (which would fail); "" when the folder was not read, holds
// the exact name, or holds none of another case
std::string knownpath(const std::string& p);
// up to n bytes from the handle: the count read, -1 on an error
long dread(int fh, void* dst, size_t n);
// the length of the handle's file, its position back at the start; -1 on
// an error
long dlength(int fh);
void dclose(int fh);

// up to n bytes from offset off of the stream's file, the stream's own
// position left where it was: the count read, -1 on an error
long dpread(std::FILE* f, void* dst, size_t n, long off);
// the size of the regular file a stream reads; -1 for anything else
long dsize(std::FILE* f);
// an anonymous read-write stream that disappears when closed
std::FILE* scratch();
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
// The disk's room for the n bytes from offset off of a stream's file taken
// before they are written, the file's size left as it is: writing into
// taken room is cheaper than having each page's room found as it is
// written. False where the system cannot, with nothing taken. dunreserve
// gives back what was taken past the file's end (its bytes written so far
// stay as they are).
bool dreserve(std::FILE* f, long off, long n);
void dunreserve(std::FILE* f);
// n bytes of in's file from offset off written at out's file position (the
// handle's, as writedirect leaves it; at is that position) inside the
// system, without passing through this process; with clone, where the two
// offsets lie alike within the file system's blocks, the bytes up to the
// next block go alone so that the system may share the rest's blocks (a
// clone) instead of copying them. copied::all; copied::failed when a write
// failed part-way (*done the bytes copied, the reason in errno);
// copied::cannot when the system copies no more between these files (*done
// the bytes it copied): the caller writes the rest itself.
enum class copied { all, failed, cannot };
// How the system copies a run of bytes between two files on the stream's
// file system, measured against a read and a write of them: not better
// (none), inside the system at any offsets (copies: ext4), or by sharing
// the blocks where the offsets lie alike in them (clones: XFS, btrfs).
enum class copier { none, copies, clones };
copier dcopier(std::FILE* f);
// the largest size a file of this process may grow to (the file size
// limit), -1 when there is none
long long sizelimit();
// the block a clone shares: bytes whose offsets in the two files differ by
// a multiple of it can be cloned
constexpr long CLONEBLOCK = 4096;
copied copyrange(std::FILE* in, long off, std::FILE* out, long at, size_t n, size_t* done, bool clone);

}  // namespace krel::dos
