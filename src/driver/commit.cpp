#include "driver/commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "library/load.h"
#include "platform/files.h"

namespace krel {

namespace {

using bytes = std::vector<uint8_t>;

bool slurp(const char* path, bytes& b) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool ok = dos::readall(f, b);
  std::fclose(f);
  return ok;
}

uint32_t rd16(const bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
uint32_t rd32(const bytes& b, size_t at) { return rd16(b, at) | rd16(b, at + 2) << 16; }

// a field of decimal digits; false when it is empty or has anything else
bool digits(const std::string& t, uint32_t* v) {
  if (t.empty() || t.size() > 9) return false;
  *v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    *v = *v * 10 + uint32_t(c - '0');
  }
  return true;
}

bool fsyncpath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// the old library's bytes into NAME.bak where no hard link can be made
bool copyfile(const std::string& from, const std::string& to) {
  bytes b;
  if (!slurp(from.c_str(), b)) return false;
  std::FILE* f = std::fopen(to.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(::fileno(f)) == 0 && ok;
  return std::fclose(f) == 0 && ok;
}

std::string dirof(const std::string& path) {
  size_t at = path.find_last_of('/');
  if (at == std::string::npos) return ".";
  return at == 0 ? "/" : path.substr(0, at);
}

int refuse(const char* name, const char* why) {
  std::fprintf(stderr, "krel: %s.krl left as it was: %s\n", name, why);
  return 0;
}

}  // namespace

const char* libcheck(const char* path) {
  bytes b;
  if (!slurp(path, b)) return "it cannot be read back";
  if (b.size() < LIBHEADSIZE) return "it is shorter than its header";
  if (rd16(b, 0) != uint32_t(LIBVERSION)) return "its header has the wrong version";
  uint32_t numobj = rd16(b, 2), pobj = rd32(b, 4), lenl = rd16(b, 8), plst = rd32(b, 10);
  if (pobj < LIBHEADSIZE || pobj > plst || plst > b.size() || b.size() - plst != lenl)
    return "its header's offsets do not fit the file";
  uint32_t lines = 0;
  size_t at = pobj;
  while (at < plst) {
    size_t end = at;
    while (end < plst && b[end] != '\n') end++;
    if (end == plst || end == at || b[end - 1] != '\r') return "a directory line is not ended";
    std::string line(b.begin() + long(at), b.begin() + long(end - 1));
    std::vector<std::string> f;
    for (size_t k = 0; k <= line.size();) {
      size_t e = line.find(' ', k);
      if (e == std::string::npos) e = line.size();
      if (e > k) f.push_back(line.substr(k, e - k));
      k = e + 1;
    }
    uint32_t off, len;
    if (f.size() != 9 || !digits(f[3], &off) || !digits(f[4], &len))
      return "a directory line is malformed";
    if (off < LIBHEADSIZE || off > pobj || len > pobj - off)
      return "an entry's data lie outside the data area";
    lines++;
    at = end + 1;
  }
  if (lines != numobj) return "numobj is not the number of directory lines";
  return nullptr;
}

int commitlib(const char* name) {
  std::string tmp = dos::hostpath((std::string(name) + ".tmp").c_str(), false);
  std::string krl = dos::hostpath((std::string(name) + ".krl").c_str(), false);
  std::string bak = dos::hostpath((std::string(name) + ".bak").c_str(), false);
  // the library the run updated, as it was found, whatever its case
  std::string old = dos::hostpath((std::string(name) + ".krl").c_str(), true);
  // a link put there during the run would itself become NAME.krl
  if (dos::islink(tmp.c_str())) return refuse(name, "the new library is a symbolic link");
  if (const char* why = libcheck(tmp.c_str())) return refuse(name, why);
  if (!fsyncpath(tmp, O_RDONLY)) return refuse(name, "the new library cannot be flushed to disk");
  if (::access(old.c_str(), F_OK) == 0) {
    if (::unlink(bak.c_str()) != 0 && errno != ENOENT)
      return refuse(name, "the old backup cannot be removed");
    // a second name for the old library, so NAME.krl never goes missing
    if (::link(old.c_str(), bak.c_str()) != 0 && !copyfile(old, bak))
      return refuse(name, "no backup can be written");
  }
  if (::rename(tmp.c_str(), krl.c_str()) != 0) return refuse(name, "the new library cannot be renamed");
  // an old library spelt in another case would stay beside the new one and
  // could be found first; it is in NAME.bak now
  if (old != krl && ::access(old.c_str(), F_OK) == 0) ::unlink(old.c_str());
  if (!fsyncpath(dirof(krl), O_RDONLY | O_DIRECTORY)) {
    // the rename is done: only its durability is in doubt
    std::fprintf(stderr, "krel: %s.krl replaced, but its directory could not be flushed\n", name);
    return 0;
  }
  return 1;
}

}  // namespace krel
