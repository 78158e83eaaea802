#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <unordered_map>

namespace krel::dos {
namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string lowered(const char* s) {
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return l;
}

// One read of a folder serves every case-insensitive lookup in it: its
// names by their lower-case form, the first in the folder's order kept, as
// a scan would find it. A name that the read does not know reads the
// folder again (it may be newer than the read); an open of a found name
// that fails, and a file made by this process, drop every read.
std::unordered_map<std::string, std::unordered_map<std::string, std::string>> folders;

// the names of folder at, read now; null when it cannot be read
const std::unordered_map<std::string, std::string>* readfolder(const std::string& at) {
  DIR* d = ::opendir(at.c_str());
  if (!d) {
    folders.erase(at);
    return nullptr;
  }
  auto& names = folders[at];
  names.clear();
  while (dirent* e = ::readdir(d)) names.emplace(lowered(e->d_name), e->d_name);
  ::closedir(d);
  return &names;
}

// the entry of dir whose name matches comp ignoring case, or comp itself
std::string matchcase(const std::string& dir, const std::string& comp) {
  std::string at = dir.empty() ? "." : dir;
  auto known = folders.find(at);
  bool fresh = known == folders.end();
  const auto* names = fresh ? readfolder(at) : &known->second;
  std::string key = lowered(comp.c_str());
  for (;;) {
    if (!names) return comp;
    auto hit = names->find(key);
    if (hit != names->end()) return hit->second;
    if (fresh) return comp;
    fresh = true;
    names = readfolder(at);
  }
}

std::string cleanmode(const char* mode) {
  std::string m;
  for (const char* c = mode; *c; c++)
    if (*c != 't') m += *c;
  return m;
}

}  // namespace

namespace {

std::string dospath(const char* name) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// p with each missing component matched case-insensitively; missing: p
// itself is known not to exist
std::string casepath(const std::string& p, bool missing) {
  if (p.empty() || (!missing && exists(p))) return p;
  std::string out;
  size_t pos = 0;
  if (p[0] == '/') {
    out = "/";
    pos = 1;
  }
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    std::string comp = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!comp.empty() && comp != "." && comp != "..") {
      std::string cand = out + comp;
      // the whole name as given is already known to be missing
      if (cand == p || !exists(cand)) cand = out + matchcase(out, comp);
      out = cand;
    } else {
      out += comp;
    }
    if (slash == std::string::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

// open through the exact name first, then through the case-insensitive
// search; a found name that no longer opens is searched for once more
template <class Open>
auto openread(const char* name, Open open) -> decltype(open(std::string())) {
  std::string p = dospath(name);
  auto f = open(p);
  if (f || errno != ENOENT) {
    if (f) return f;
    return open(casepath(p, false));
  }
  std::string found = casepath(p, true);
  if (found == p) return f;
  f = open(found);
  if (f || errno != ENOENT) return f;
  folders.clear();
  std::string again = casepath(p, true);
  return again == found ? f : open(again);
}

}  // namespace

std::string hostpath(const char* name, bool reading) {
  std::string p = dospath(name);
  return reading ? casepath(p, false) : p;
}

std::FILE* dfopen(const char* name, const char* mode) {
  std::string m = cleanmode(mode);
  if (mode[0] == 'r') return openread(name, [&](const std::string& p) { return std::fopen(p.c_str(), m.c_str()); });
  // a file made here changes its folder: the folders are read again
  folders.clear();
  return std::fopen(dospath(name).c_str(), m.c_str());
}

namespace {
// the stream dfreopen opened last, with its name and mode
std::FILE* reopened;
std::string reopenname, reopenmode;
uint32_t reopens;
}  // namespace

uint32_t reopencount() { return reopens; }

void files_reset() {
  reopened = nullptr;
  reopenname.clear();
  reopenmode.clear();
  reopens = 0;
  folders.clear();
}

std::FILE* dfreopen(const char* name, const char* mode, std::FILE* stream) {
  // closing first and opening anew: a failed freopen would strand the stream
  if (stream) std::fclose(stream);
  reopens++;
  std::FILE* f = name ? dfopen(name, mode) : nullptr;
  reopened = f;
  if (f) {
    reopenname = name;
    reopenmode = mode;
  }
  return f;
}

std::FILE* dfreopenkeep(const char* name, const char* mode, std::FILE* stream) {
  if (stream && stream == reopened && name && reopenname == name && reopenmode == mode) {
    std::clearerr(stream);
    return stream;
  }
  return dfreopen(name, mode, stream);
}

bool readall(std::FILE* f, std::vector<uint8_t>& b) {
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
  return !std::ferror(f);
}

long readat(std::FILE* f, long off, void* dst, size_t n) {
  return long(::pread(fileno(f), dst, n, off_t(off)));
}

long readpieces(std::FILE* f, long off, const piece* p, int n) {
  constexpr int MAXV = 256;
  struct iovec v[MAXV];
  if (n > MAXV) return -1;
  for (int k = 0; k < n; k++) v[k] = {p[k].dst, p[k].len};
  return long(::preadv(fileno(f), v, n, off_t(off)));
}

long handoff(std::FILE* f) {
  if (std::fflush(f) != 0) return -1;
  long at = std::ftell(f);
  // the handle's own position is where the stream's is
  if (at < 0 || ::lseek(fileno(f), off_t(at), SEEK_SET) != off_t(at)) return -1;
  return at;
}

bool writedirect(std::FILE* f, const void* src, size_t n, size_t* done) {
  *done = 0;
  const char* c = static_cast<const char*>(src);
  while (*done < n) {
    ssize_t w = ::write(fileno(f), c + *done, n - *done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    *done += size_t(w);
  }
  return true;
}

bool handback(std::FILE* f, long pos) { return std::fseek(f, pos, SEEK_SET) == 0; }

bool regularsize(std::FILE* f, long* size) {
  struct stat st;
  if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = long(st.st_size);
  return true;
}

int dopen(const char* name) {
  int fd = openread(name, [](const std::string& p) {
    int h = ::open(p.c_str(), O_RDONLY);
    return h >= 0 ? h + 1 : 0;  // 0: not opened, as for a stream
  });
  return fd - 1;
}

}  // namespace krel::dos
