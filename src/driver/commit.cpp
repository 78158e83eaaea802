#include "driver/commit.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/files.h"
#include "driver/options.h"
#include "driver/run.h"
#include "driver/wholecheck.h"
#include "session/session.h"
#include "entries/obj.h"
#include "format/image.h"
#include "library/load.h"
#include "support/msg.h"
#include "platform/files.h"
#include "platform/guard.h"
#include "platform/replace.h"

namespace krel {

namespace {

using bytes = std::vector<uint8_t>;

// the old library's bytes into NAME.bak where no hard link can be made
bool copyfile(const std::string& from, const std::string& to) {
  bytes b;
  if (!dos::readfile(from.c_str(), b)) return false;
  std::FILE* f = dos::dfopen(to.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  ok = dos::flushstream(f) && ok;
  return std::fclose(f) == 0 && ok;
}

int refuse(const char* name, const char* why) {
  std::fprintf(stderr, "krel: %s.krl left as it was: %s\n", name, why);
  return 0;
}

// --verify's whole check of NAME.tmp, in a fresh session (the run is over and
// its files are closed; its lock is still held): the problems found, or -1 when it cannot be read as
// a library. Its messages are said on stderr when it finds a problem.
int tmpproblems(const char* name) {
  std::string path = std::string(name) + ".tmp";
  // a session of its own, with the run's state
  session check;
  if (!check.ok()) return -1;
  parts in = check.states();
  in.run = bound().run;
  in.conv = bound().conv;
  binding b(in);
  std::FILE* said = dos::scratch();
  setmsgsink(
      [](const message& m, void* f) {
        char t[2 * TOKENSIZE];
        msgtext(m, t, sizeof t);
        std::fprintf(static_cast<std::FILE*>(f ? f : stderr), "\n%s", t);
      },
      said);
  int problems = -1;
  if (wholeprepare() && wholeopen(
                            [](void* p) {
                              return c_main(run().opts.space, "[dev]") && loadpath(static_cast<std::string*>(p)->c_str());
                            },
                            &path))
    problems = wholecheck(path.c_str()).problems;
  setmsgsink(nullptr, nullptr);
  if (said) {
    if (problems) {
      std::rewind(said);
      for (int c; (c = std::fgetc(said)) != EOF;) std::fputc(c, stderr);
      std::fputc('\n', stderr);
    }
    std::fclose(said);
  }
  return problems;
}

// a step whose system call failed: the system's reason on path first
int refusesys(const char* name, const char* why, const std::string& path) {
  sysfail(path.c_str(), dos::reason());
  return refuse(name, why);
}

}  // namespace

const char* libcheck(const char* path) {
  // the header and the directory: the entries' data are --verify's to read
  uint8_t head[LIBHEADSIZE] = {};
  bytes tail;
  long tailat = 0, size = 0;
  if (!readimage(path, head, tail, &tailat, &size)) return "it cannot be read back";
  std::vector<libfmt::finding> found = libfmt::checkimage(head, tail.data(), tailat, size_t(size), OBJMAX);
  if (found.empty()) return nullptr;
  const libfmt::finding& f = found.front();
  switch (f.what) {
    case libfmt::flaw::shortfile: return "it is shorter than its header";
    case libfmt::flaw::version: return "its header has the wrong version";
    case libfmt::flaw::pobj:
    case libfmt::flaw::plst:
    case libfmt::flaw::lenlst: return "its header's offsets do not fit the file";
    case libfmt::flaw::toomany: return "it has more entries than a library can hold";
    case libfmt::flaw::unended: return "a directory line is not ended";
    case libfmt::flaw::line: return "a directory line is malformed";
    case libfmt::flaw::outside: return "an entry's data lie outside the data area";
    case libfmt::flaw::numobj: return "numobj is not the number of directory lines";
  }
  return "it is not a library";
}

int commitlib(const char* name) {
  std::string tmp = dos::hostpath((std::string(name) + ".tmp").c_str(), false);
  std::string krl = dos::hostpath((std::string(name) + ".krl").c_str(), false);
  std::string bak = dos::hostpath((std::string(name) + ".bak").c_str(), false);
  // the old library's second name while the new one is not yet in place
  std::string staged = dos::hostpath((std::string(name) + ".bk~").c_str(), false);
  // the library the run updated, as it was found, whatever its case
  std::string old = dos::hostpath((std::string(name) + ".krl").c_str(), true);
  // a link put there during the run would itself become NAME.krl
  if (dos::islink(tmp.c_str())) return refuse(name, "the new library is a symbolic link");
  if (const char* why = libcheck(tmp.c_str())) return refuse(name, why);
  // what is installed is what --verify accepts: two modules of one name, a
  // module that does not start, are refused here as --verify refuses them
  if (int n = tmpproblems(name)) {
    std::string why = name + std::string(".tmp ");
    if (n < 0)
      why += "cannot be read back";
    else
      why += "does not pass --verify: " + std::to_string(n) + (n == 1 ? " problem" : " problems");
    return refuse(name, why.c_str());
  }
  // the run is done with the library it read; Windows replaces no file that
  // is open
  libs().file = dos::dfreopen(nullptr, "rb", libs().file);
  if (!dos::flushpath(tmp)) return refusesys(name, "the new library cannot be flushed to disk", tmp);
  // what the system refuses to replace in any case is refused before
  // anything changes
  if (!dos::replaceable(krl)) return refusesys(name, "the new library cannot be renamed", krl);
  // NAME.bak changes only once the new library is in: the old one gets a
  // second name beside it first (so NAME.krl never goes missing), which a
  // failure removes again, and NAME.bak is that name after the rename
  bool backup = dos::isthere(old);
  if (backup) {
    if (!dos::removeifthere(staged)) return refusesys(name, "no backup can be written", staged);
    dos::stage(staged.c_str());
    if (!dos::hardlink(old, staged) && !copyfile(old, staged))
      return refusesys(name, "no backup can be written", staged);
  }
  dos::teststop("backup");
  if (!dos::replacefile(tmp, krl)) return refusesys(name, "the new library cannot be renamed", krl);
  if (backup && !dos::replacefile(staged, bak)) {
    sysfail(bak.c_str(), dos::reason());
    // NAME.bak stays the backup it was
    std::fprintf(stderr, "krel: %s.krl replaced, but the old library could not be kept as %s.bak\n", name, name);
    return 0;
  }
  // an old library spelt in another case would stay beside the new one and
  // could be found first; it is in NAME.bak now
  if (old != krl && dos::isthere(old)) dos::removeifthere(old);
  if (!dos::flushdirof(krl)) {
    // the rename is done: only its durability is in doubt
    std::fprintf(stderr, "krel: %s.krl replaced, but its directory could not be flushed\n", name);
    return 0;
  }
  return 1;
}

}  // namespace krel
