#include "platform/files.h"

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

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

// One read of a folder serves every case-insensitive lookup in it; from
// the second lookup on, through an index of its names by their folded form
// (the first in the folder's order kept, as a scan finds it). Where the
// system watches the folder's names (the watch is made before the read),
// what was read is kept up to date with every name made or removed since,
// so a name it does not hold is not there in any case, and the folder is
// not read again: a folder is read once per run however many names are
// missing from it. A name made beside one of another case (whose place in
// the folder's order is not known) has the folder read again. Without a
// watch, a name that the read does not know reads the folder again (it
// may be newer than the read), and a file made by this process drops the
// read. An open of a found name that fails drops every read.
struct folder {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> index;  // into names
  std::unordered_set<std::string> exact;          // the names as they are, with the index
  bool indexed = false;
  int lookups = 0;
  int watch = -1;
};
std::unordered_map<std::string, folder> folders;

void indexfolder(folder& f) {
  if (f.indexed) return;
  f.index.clear();
  f.exact.clear();
  for (size_t k = 0; k < f.names.size(); k++) {
    f.index.emplace(dosfold(f.names[k]), k);
    f.exact.insert(f.names[k]);
  }
  f.indexed = true;
}

// a change of a watched folder applied to what was read of it: false when
// the read can no longer say the folder's order
bool apply(folder& f, const sys::folderchange& c) {
  auto at = std::find(f.names.begin(), f.names.end(), c.name);
  if (!c.made) {
    if (at != f.names.end()) {
      f.names.erase(at);
      f.indexed = false;
    }
    return true;
  }
  if (at != f.names.end()) return true;
  for (const std::string& e : f.names)
    if (samename(e, c.name)) return false;
  f.names.push_back(c.name);
  if (f.indexed) {
    f.index.emplace(dosfold(c.name), f.names.size() - 1);
    f.exact.insert(c.name);
  }
  return true;
}

// what was read of the watched folders brought up to date
void catchup() {
  // the reason of the failed call before it is what a caller says
  int err = errno;
  std::vector<sys::folderchange> changes;
  bool whole = sys::folderchanges(changes);
  errno = err;
  if (!whole) {
    folders.clear();
    return;
  }
  for (const sys::folderchange& c : changes)
    for (auto it = folders.begin(); it != folders.end();)
      if (it->second.watch == c.watch && !apply(it->second, c))
        it = folders.erase(it);
      else
        ++it;
}

// the names of folder dir, read now
folder& readfolder(const std::string& dir) {
  catchup();
  folder& f = folders[dir];
  f = folder{};
  int err = errno;
  f.watch = sys::watchfolder(dir);
  errno = err;
  f.names = sys::listdir(dir);
  return f;
}

// the name of f that comp names, or null
const std::string* lookup(folder& f, const std::string& comp) {
  if (++f.lookups == 2) indexfolder(f);
  if (!f.indexed) {
    for (const std::string& e : f.names)
      if (samename(e, comp)) return &e;
    return nullptr;
  }
  auto hit = f.index.find(dosfold(comp));
  return hit == f.index.end() ? nullptr : &f.names[hit->second];
}

// the entry of dir whose name matches comp ignoring case, or comp itself
std::string matchcase(const std::string& dir, const std::string& comp) {
  catchup();
  auto known = folders.find(dir);
  bool fresh = known == folders.end();
  folder* f = fresh ? &readfolder(dir) : &known->second;
  for (;;) {
    if (const std::string* e = lookup(*f, comp)) return *e;
    // a watched folder's names are as they are now
    if (fresh || f->watch >= 0) return comp;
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
  auto known = folders.find(dir);
  if (known == folders.end() || comp.empty()) return "";
  folder& f = known->second;
  f.lookups = 2;
  indexfolder(f);
  auto hit = f.index.find(dosfold(comp));
  if (hit == f.index.end() || f.exact.count(comp)) return "";
  return dir + f.names[hit->second];
}

std::string retrypath(const std::string& p, int err, int attempt) {
  if (err != ENOENT) return attempt ? "" : casepath(p, false);
  if (attempt) folders.clear();
  std::string found = casepath(p, true);
  return found == p ? "" : found;
}

std::FILE* dfopen(const char* name, const char* mode) {
  std::string m = cleanmode(mode);
  // the exact name first: the case-insensitive search only when it is missing
  std::string p = hostpath(name, false);
  if (mode[0] != 'r') {
    // a file made here changes its folder: the folders no watch keeps up
    // to date are read again
    for (auto it = folders.begin(); it != folders.end();)
      if (it->second.watch < 0)
        it = folders.erase(it);
      else
        ++it;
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
  folders.clear();
  sys::unwatchfolders();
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
