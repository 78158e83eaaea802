#include "platform/files.h"

#include <cctype>

#include <cerrno>
#include <cstring>

#include "platform/sys.h"

namespace krel::dos {
namespace {

using sys::exists;

// the same name to MS-DOS: ASCII letters compared without case
bool samename(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); k++)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

// the entry of dir whose name matches comp ignoring case, or comp itself
std::string matchcase(const std::string& dir, const std::string& comp) {
  for (const std::string& e : sys::listdir(dir))
    if (samename(e, comp)) return e;
  return comp;
}

// the stream mode for sys::open: "t" and "b" dropped, every file is binary
std::string cleanmode(const char* mode) {
  std::string m;
  for (const char* c = mode; *c; c++)
    if (*c != 't' && *c != 'b') m += *c;
  return m;
}

}  // namespace

std::string hostpath(const char* name, bool reading) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\' || c == '/') c = sys::SEP;
  if (!reading || p.empty() || exists(p)) return p;
  size_t pos = sys::rootlen(p);
  std::string out = p.substr(0, pos);
  while (pos <= p.size()) {
    size_t slash = p.find(sys::SEP, pos);
    std::string comp = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!comp.empty() && comp != "." && comp != "..") {
      std::string cand = out + comp;
      if (!exists(cand)) cand = out + matchcase(out, comp);
      out = cand;
    } else {
      out += comp;
    }
    if (slash == std::string::npos) break;
    out += sys::SEP;
    pos = slash + 1;
  }
  return out;
}

std::FILE* dfopen(const char* name, const char* mode) {
  bool reading = mode[0] == 'r';
  std::string m = cleanmode(mode);
  // the exact name first: the case-insensitive search only when it is missing
  std::string p = hostpath(name, false);
  // a link planted at an output would have krel overwrite its target
  if (!reading) return sys::openout(p, m.c_str());
  if (std::FILE* f = sys::open(p, m.c_str())) return f;
  return sys::open(hostpath(name, true), m.c_str());
}

bool islink(const char* name) { return sys::islink(hostpath(name, false)); }

bool present(const char* name) { return sys::present(hostpath(name, false)); }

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

bool readfile(const char* name, std::vector<uint8_t>& b) {
  std::FILE* f = dfopen(name, "rb");
  if (!f) return false;
  bool ok = readall(f, b);
  return std::fclose(f) == 0 && ok;
}

}  // namespace krel::dos
