#include "platform/files.h"

#include <cctype>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "platform/bind.h"
#include "platform/sys.h"

namespace krel::dos {
namespace {

using sys::exists;

// a name as MS-DOS compares it: ASCII letters in lower case
std::string dosfold(const std::string& s) {
  std::string l(s);
  for (char& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

// the same name to MS-DOS: ASCII letters compared without case
bool samename(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); k++)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

fileside& side() { return *bound().files; }

// the folder's stamp, errno left as the failed call before it set it: that
// is the reason a caller says
sys::folderstamp stamp(const std::string& dir) {
  int err = errno;
  sys::folderstamp s = sys::stampof(dir);
  errno = err;
  return s;
}

// the names of folder dir, read now
folder& readfolder(const std::string& dir) {
  folder& f = side().folders[dir];
  sys::folderstamp before = stamp(dir);
  f = folder{sys::listdir(dir), {}, {}, 0, {}};
  if (before.valid && stamp(dir) == before) f.stamp = before;
  return f;
}

// the folder holds the names it held at its read
bool unchanged(const std::string& dir, const folder& f) { return f.stamp.valid && stamp(dir) == f.stamp; }

void indexfolder(folder& f) {
  if (!f.index.empty() || f.names.empty()) return;
  for (const std::string& e : f.names) {
    f.index.emplace(dosfold(e), &e);
    f.exact.insert(e);
  }
}

// a few lookups scan the names; from this one on, they go through an index
constexpr int INDEXAT = 8;

// one more lookup in f: whether it goes through the index
bool indexed(folder& f) {
  if (++f.lookups >= INDEXAT) indexfolder(f);
  return !f.index.empty();
}

// the name of f that comp names, or null
const std::string* lookup(folder& f, const std::string& comp) {
  if (!indexed(f)) {
    for (const std::string& e : f.names)
      if (samename(e, comp)) return &e;
    return nullptr;
  }
  auto hit = f.index.find(dosfold(comp));
  return hit == f.index.end() ? nullptr : hit->second;
}

// the entry of dir whose name matches comp ignoring case, or comp itself
std::string matchcase(const std::string& dir, const std::string& comp) {
  auto known = side().folders.find(dir);
  bool fresh = known == side().folders.end();
  folder* f = fresh ? &readfolder(dir) : &known->second;
  for (;;) {
    if (const std::string* e = lookup(*f, comp)) return *e;
    if (fresh || unchanged(dir, *f)) return comp;
    fresh = true;
    f = &readfolder(dir);
  }
}

std::string dospath(const char* name) {
  std::string p(name);
  for (char& c : p)
    if (c == '\\' || c == '/') c = sys::SEP;
  return p;
}

// p with each missing component matched case-insensitively; missing: p
// itself is known not to exist
std::string casepath(const std::string& p, bool missing) {
  if (p.empty() || (!missing && exists(p))) return p;
  size_t pos = sys::rootlen(p);
  std::string out = p.substr(0, pos);
  while (pos <= p.size()) {
    size_t slash = p.find(sys::SEP, pos);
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
    out += sys::SEP;
    pos = slash + 1;
  }
  return out;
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
  std::string p = dospath(name);
  return reading ? casepath(p, false) : p;
}

std::string knownpath(const std::string& p) {
  size_t cut = p.find_last_of(sys::SEP);
  std::string dir = cut == std::string::npos ? "" : p.substr(0, cut + 1), comp = p.substr(dir.size());
  auto known = side().folders.find(dir);
  if (known == side().folders.end() || comp.empty()) return "";
  folder& f = known->second;
  if (!indexed(f)) {
    const std::string* hit = nullptr;
    for (const std::string& e : f.names) {
      if (e == comp) return "";
      if (!hit && samename(e, comp)) hit = &e;
    }
    return hit ? dir + *hit : "";
  }
  auto hit = f.index.find(dosfold(comp));
  if (hit == f.index.end() || f.exact.count(comp)) return "";
  return dir + *hit->second;
}

std::string retrypath(const std::string& p, int err, int attempt) {
  if (err != ENOENT) return attempt ? "" : casepath(p, false);
  if (attempt) side().folders.clear();
  std::string found = casepath(p, true);
  return found == p ? "" : found;
}

std::FILE* dfopen(const char* name, const char* mode) {
  std::string m = cleanmode(mode);
  // the exact name first: the case-insensitive search only when it is missing
  std::string p = hostpath(name, false);
  if (mode[0] != 'r') {
    // a file made here changes its folder: the folders are read again
    side().folders.clear();
    // a link planted at an output would have krel overwrite its target
    return sys::openout(p, m.c_str());
  }
  std::string known = knownpath(p);
  std::FILE* f = known.empty() ? nullptr : sys::open(known, m.c_str());
  if (!f) f = sys::open(p, m.c_str());
  for (int attempt = 0; !f && attempt < 2; attempt++) {
    std::string q = retrypath(p, errno, attempt);
    if (q.empty()) break;
    f = sys::open(q, m.c_str());
  }
  return f;
}

bool islink(const char* name) { return sys::islink(hostpath(name, false)); }

bool present(const char* name, bool anycase) { return sys::present(hostpath(name, anycase)); }

bool samefile(const char* a, const char* b) {
  std::error_code ec;
  return std::filesystem::equivalent(hostpath(a, true), hostpath(b, true), ec);
}

int dfclose(std::FILE* f) {
  errno = 0;
  // what the buffer still holds is written now, so a full disk is named here
  int bad = std::fflush(f) != 0 ? errno : 0;
  if (!bad && std::ferror(f)) bad = EIO;
  // the first failure's reason: what failed since may say less
  if (int first = bad ? sys::writefailure(f) : 0) bad = first;
  if (std::fclose(f) != 0 && !bad) bad = errno ? errno : EIO;
  if (!bad) return 0;
  errno = bad;
  return EOF;
}

const char* reason() { return std::strerror(errno ? errno : EIO); }

namespace {
// the stream dfreopen opened last, with its name and mode
}  // namespace

uint32_t reopencount() { return side().reopens; }

std::FILE* dfreopen(const char* name, const char* mode, std::FILE* stream) {
  // closing first and opening anew: a failed freopen would strand the stream
  if (stream) std::fclose(stream);
  side().reopens++;
  std::FILE* f = name ? dfopen(name, mode) : nullptr;
  side().reopened = f;
  if (f) {
    side().reopenname = name;
    side().reopenmode = mode;
  }
  return f;
}

std::FILE* dfreopenkeep(const char* name, const char* mode, std::FILE* stream) {
  if (stream && stream == side().reopened && name && side().reopenname == name && side().reopenmode == mode) {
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
