#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krel::dos {
namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// the entry of dir whose name matches comp ignoring case, or comp itself
std::string matchcase(const std::string& dir, const std::string& comp) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return comp;
  std::string found = comp;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, comp.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string cleanmode(const char* mode) {
  std::string m;
  for (const char* c = mode; *c; c++)
    if (*c != 't') m += *c;
  return m;
}

}  // namespace

std::string hostpath(const char* name, bool reading) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (!reading || p.empty() || exists(p)) return p;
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
      if (!exists(cand)) cand = out + matchcase(out, comp);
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

std::FILE* dfopen(const char* name, const char* mode) {
  bool reading = mode[0] == 'r';
  std::string m = cleanmode(mode);
  // the exact name first: the case-insensitive search only when it is missing
  std::string p = hostpath(name, false);
  if (!reading) {
    // a link planted at an output would have krel overwrite its target
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, m.c_str());
    if (!f) ::close(fd);
    return f;
  }
  if (std::FILE* f = std::fopen(p.c_str(), m.c_str())) return f;
  return std::fopen(hostpath(name, true).c_str(), m.c_str());
}

bool islink(const char* name) {
  struct stat st;
  return ::lstat(hostpath(name, false).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool present(const char* name) {
  struct stat st;
  return ::lstat(hostpath(name, false).c_str(), &st) == 0;
}

int dfclose(std::FILE* f) {
  errno = 0;
  // what the buffer still holds is written now, so a full disk is named here
  int bad = std::fflush(f) != 0 ? errno : 0;
  if (!bad && std::ferror(f)) bad = EIO;
  if (std::fclose(f) != 0 && !bad) bad = errno ? errno : EIO;
  if (!bad) return 0;
  errno = bad;
  return EOF;
}

const char* reason() { return std::strerror(errno ? errno : EIO); }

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

int dopen(const char* name) {
  int fd = ::open(hostpath(name, false).c_str(), O_RDONLY);
  return fd >= 0 ? fd : ::open(hostpath(name, true).c_str(), O_RDONLY);
}

}  // namespace krel::dos
