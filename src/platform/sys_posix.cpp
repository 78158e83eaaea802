// The host primitives on POSIX systems.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/args.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "platform/sys.h"

namespace krel::dos {

namespace {

#ifdef __GLIBC__
// A stream for writing that keeps the reason of its first failed write: the
// stream itself keeps only that one failed, and later calls that succeed
// (the header written again at the start) leave errno saying nothing. It
// writes and reads at a position of its own (pwrite, pread), so asking for
// the position costs no system call, and direct writes on its handle, given
// back with a seek, cannot move it.
struct outstream {
  int fd;
  off_t pos = 0;
  int failed = 0;  // errno of the first failed write
  std::FILE* f = nullptr;
};
// each stream's record, held until the stream is closed; the table is never
// destroyed: a stream still open at the exit is flushed after the static
// destructors have run. Sessions on threads of their own open and close
// streams at once: the table is taken under its lock.
auto& outstreams = *new std::unordered_map<std::FILE*, std::unique_ptr<outstream>>;
auto& outlock = *new std::mutex;

outstream* outof(std::FILE* f) {
  std::lock_guard<std::mutex> hold(outlock);
  auto hit = outstreams.find(f);
  return hit == outstreams.end() ? nullptr : hit->second.get();
}

void notefailure(outstream* s, int err) {
  if (s && !s->failed) s->failed = err ? err : EIO;
}

ssize_t outwrite(void* c, const char* buf, size_t n) {
  auto* s = static_cast<outstream*>(c);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(s->fd, buf + done, n - done, s->pos);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      notefailure(s, w < 0 ? errno : EIO);
      break;
    }
    done += size_t(w);
    s->pos += w;
  }
  // short: the stream marks its error
  return ssize_t(done);
}

ssize_t outread(void* c, char* buf, size_t n) {
  auto* s = static_cast<outstream*>(c);
  ssize_t r = ::pread(s->fd, buf, n, s->pos);
  if (r > 0) s->pos += r;
  return r;
}

int outseek(void* c, off64_t* at, int whence) {
  auto* s = static_cast<outstream*>(c);
  off_t to = off_t(*at);
  if (whence == SEEK_CUR) {
    to += s->pos;
  } else if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(s->fd, &st) != 0) return -1;
    to += st.st_size;
  }
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  *at = s->pos = to;
  return 0;
}

int outclose(void* c) {
  auto* s = static_cast<outstream*>(c);
  int r = ::close(s->fd);
  std::lock_guard<std::mutex> hold(outlock);
  outstreams.erase(s->f);  // s with it
  return r;
}
#endif

// the handle under a stream
int fdof(std::FILE* f) {
#ifdef __GLIBC__
  if (outstream* s = outof(f)) return s->fd;
#endif
  return ::fileno(f);
}

}  // namespace

void utf8args(int&, char**&) {}

namespace sys {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listdir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

folderstamp stampof(const std::string& dir) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return {true, ns(st.st_mtim), ns(st.st_ctim), static_cast<unsigned long long>(st.st_ino),
          static_cast<unsigned long long>(st.st_dev)};
}

size_t rootlen(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

std::FILE* open(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::FILE* openout(const std::string& path, const char* mode) {
  int flags = (mode[1] == '+' ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return nullptr;
#ifdef __GLIBC__
  auto s = std::make_unique<outstream>(outstream{fd});
  std::FILE* f = ::fopencookie(s.get(), mode, {outread, outwrite, outseek, outclose});
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  s->f = f;
  std::lock_guard<std::mutex> hold(outlock);
  outstreams.emplace(f, std::move(s));
#else
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
#endif
  return f;
}

int writefailure(std::FILE* f) {
#ifdef __GLIBC__
  if (outstream* s = outof(f)) return s->failed;
#else
  (void)f;
#endif
  return 0;
}

bool islink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace sys

int dopen(const char* name) {
  std::string p = hostpath(name, false);
  std::string known = knownpath(p);
  int fd = known.empty() ? -1 : ::open(known.c_str(), O_RDONLY);
  if (fd < 0) fd = ::open(p.c_str(), O_RDONLY);
  for (int attempt = 0; fd < 0 && attempt < 2; attempt++) {
    std::string q = retrypath(p, errno, attempt);
    if (q.empty()) break;
    fd = ::open(q.c_str(), O_RDONLY);
  }
  return fd;
}

long dread(int fh, void* dst, size_t n) { return long(::read(fh, dst, n)); }

long dlength(int fh) {
  off_t l = ::lseek(fh, 0, SEEK_END);
  return l >= 0 && ::lseek(fh, 0, SEEK_SET) == 0 ? long(l) : -1;
}

void dclose(int fh) { ::close(fh); }

long dpread(std::FILE* f, void* dst, size_t n, long off) {
  return long(::pread(fdof(f), dst, n, off_t(off)));
}

long dsize(std::FILE* f) {
  struct stat st;
  return ::fstat(fdof(f), &st) == 0 && S_ISREG(st.st_mode) ? long(st.st_size) : -1;
}

long readpieces(std::FILE* f, long off, const piece* p, int n) {
  constexpr int MAXV = 256;
  struct iovec v[MAXV];
  if (n > MAXV || off < 0) return -1;
  for (int k = 0; k < n; k++) v[k] = {p[k].dst, p[k].len};
  return long(::preadv(fdof(f), v, n, off_t(off)));
}

long handoff(std::FILE* f) {
  if (std::fflush(f) != 0) return -1;
  long at = std::ftell(f);
  // the handle's own position is where the stream's is
  if (at < 0 || ::lseek(fdof(f), off_t(at), SEEK_SET) != off_t(at)) return -1;
  return at;
}

bool writedirect(std::FILE* f, const void* src, size_t n, size_t* done) {
  *done = 0;
  const char* c = static_cast<const char*>(src);
  while (*done < n) {
    ssize_t w = ::write(fdof(f), c + *done, n - *done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
#ifdef __GLIBC__
      notefailure(outof(f), w < 0 ? errno : EIO);
#endif
      return false;
    }
    *done += size_t(w);
  }
  return true;
}

bool handback(std::FILE* f, long pos) { return std::fseek(f, pos, SEEK_SET) == 0; }

bool dreserve(std::FILE* f, long off, long n) {
#ifdef __linux__
  if (off < 0 || n <= 0) return false;
  // Only where taking room ahead was measured to pay: the ext file
  // systems, which otherwise find each page's room as it is written.
  // Elsewhere it may cost more than it saves (a file in memory has its
  // pages cleared only to be written over) or keep a file system from
  // compressing what is written into the room.
  struct statfs fs;
  if (::fstatfs(fdof(f), &fs) != 0 || fs.f_type != EXT4_SUPER_MAGIC) return false;
  if (::fallocate(fdof(f), FALLOC_FL_KEEP_SIZE, off_t(off), off_t(n)) == 0) return true;
  // a refusal part-way may have taken some: none is kept
  dunreserve(f);
#else
  (void)f, (void)off, (void)n;
#endif
  return false;
}

void dunreserve(std::FILE* f) {
  struct stat st;
  // cutting a file at its own size gives back the room past its end
  if (::fstat(fdof(f), &st) == 0 && S_ISREG(st.st_mode)) (void)!::ftruncate(fdof(f), st.st_size);
}

copier dcopier(std::FILE* f) {
#ifdef __linux__
  struct statfs fs;
  if (::fstatfs(fdof(f), &fs) != 0) return copier::none;
  if (fs.f_type == XFS_SUPER_MAGIC || fs.f_type == BTRFS_SUPER_MAGIC) return copier::clones;
  // ext4 copies a page cache run to another file without the process's
  // copy in between; where the run's first bytes go alone, to start the
  // rest on a block, it was measured slower than a read and a write
  return fs.f_type == EXT4_SUPER_MAGIC ? copier::copies : copier::none;
#else
  (void)f;
  return copier::none;
#endif
}

long long sizelimit() {
  struct rlimit r;
  if (::getrlimit(RLIMIT_FSIZE, &r) != 0) return 0;
  return r.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(r.rlim_cur);
}

copied copyrange(std::FILE* in, long off, std::FILE* out, long at, size_t n, size_t* done, bool clone) {
  *done = 0;
#ifdef __linux__
  // A clone needs both offsets on a block's start: where they lie alike in
  // their blocks, the bytes up to the next block go first, alone, so that
  // the rest can be shared.
  size_t head = clone && (off - at) % CLONEBLOCK == 0 && at % CLONEBLOCK ? size_t(CLONEBLOCK - at % CLONEBLOCK) : 0;
  loff_t from = off_t(off);
  while (*done < n) {
    size_t want = n - *done;
    if (head > *done && head < n) want = head - *done;
    ssize_t c = ::copy_file_range(fdof(in), &from, fdof(out), nullptr, want, 0);
    if (c < 0 && errno == EINTR) continue;
    if (c > 0) {
      *done += size_t(c);
      continue;
    }
    // nothing more to copy from (the library is shorter than it was) or no
    // copy between these files: the rest is the caller's
    if (c == 0 || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)
      return copied::cannot;
#ifdef __GLIBC__
    // the stream says the first failure's reason when it is closed
    notefailure(outof(out), errno);
#endif
    return copied::failed;
  }
  return copied::all;
#else
  (void)in, (void)off, (void)out, (void)at, (void)n;
  return copied::cannot;
#endif
}

std::FILE* scratch() { return std::tmpfile(); }

bool isthere(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool removeifthere(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

namespace {
bool fsyncpath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}
}  // namespace

bool flushpath(const std::string& path) { return fsyncpath(path, O_RDONLY); }

bool flushstream(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(fdof(f)) == 0; }

bool flushdirof(const std::string& path) {
  size_t at = path.find_last_of('/');
  std::string dir = at == std::string::npos ? "." : at == 0 ? "/" : path.substr(0, at);
  return fsyncpath(dir, O_RDONLY | O_DIRECTORY);
}

bool hardlink(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool replaceable(const std::string&) { return true; }

bool replacefile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace krel::dos
#endif
