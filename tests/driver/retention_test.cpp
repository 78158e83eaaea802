// The retention pass reads a library in the order it writes the new one
// (the table's), whatever order the file holds the entries in. A library
// whose modules and entries lie in another order, larger than the reads and
// the output blocks, is rewritten byte for byte with its entries in table
// order, and says what it said, whatever the file order was. Where the file
// system clones, entries that lie back to back in table order, where the
// new library puts them or whole blocks away, are copied by the system:
// the bytes are the same.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "common.h"
#include "libfixture.h"
#include "texts.h"

namespace {

using namespace krtest;

// an entry of a library written by hand: where its data lie is given, so
// two entries may share their bytes
struct placed {
  libentry e;
  size_t at;
};

// header, data area, directory lines in the order given, no list area
bytes writeplaced(const bytes& data, const std::vector<placed>& entries) {
  std::string lines;
  for (const placed& p : entries) lines += dirline(p.e, p.at);
  uint32_t pobj = uint32_t(26 + data.size()), plst = uint32_t(pobj + lines.size());
  bytes out = {0x15, 0, uint8_t(entries.size()), uint8_t(entries.size() >> 8)};
  for (int k = 0; k < 4; k++) out.push_back(uint8_t(pobj >> (8 * k)));
  out.push_back(0);
  out.push_back(0);
  for (int k = 0; k < 4; k++) out.push_back(uint8_t(plst >> (8 * k)));
  out.resize(26, 0);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

struct scrambled {
  bytes data;                   // the data area
  std::vector<placed> file;     // directory lines, the file's order
  std::vector<libentry> table;  // what a retention writes: modules by name, each with its entries
};

// Eighteen modules of 45 to 100 KB, stored in reverse name order, each one's
// entries in another order than the table's; the last module's procedure
// shares its bytes with the first one's, so the same bytes are read by two
// reads far apart in the pass; one procedure is empty; an orphan lies
// between two modules; two modules cannot be retained whole.
scrambled library() {
  scrambled s;
  auto put = [&](const libentry& e) {
    s.file.push_back({e, 26 + s.data.size()});
    s.data.insert(s.data.end(), e.data.begin(), e.data.end());
  };
  std::vector<std::vector<libentry>> modules;
  constexpr int MODULES = 18;
  for (int m = 0; m < MODULES; m++) {
    std::string name = std::string("mod") + char('a' + m);
    uint8_t seed = uint8_t(m * 16);
    // modi and its main code do not fit the object space together; the
    // module's block stays behind, the modules after it still fit
    bool huge = m == 8;
    modules.push_back({
        {"obj", name, name, pattern(huge ? 65000 : 80 + 16 * size_t(m), seed), 0, 0},
        {"cod", name, name, pattern(huge ? 37500 : 20000 + 397 * size_t(m), uint8_t(seed + 1)), 0, 1},
        {"cod", "p" + name, name, pattern(m == 4 ? 0 : 24000 + 401 * size_t(m), uint8_t(seed + 2)), 0, 2},
        {"sta", name, name, pattern(25 + size_t(m), uint8_t(seed + 3)), 0, 3},
    });
  }
  for (int m = MODULES - 1; m >= 0; m--) {
    const auto& e = modules[size_t(m)];
    // in the file: statics, procedure, module, main code
    put(e[3]);
    if (m != MODULES - 1) put(e[2]);
    put(e[0]);
    put(e[1]);
    // code of a module the library does not hold: never written, it leaves
    // a gap that one read carries along
    if (m == 7) put({"cod", "stray", "gone", pattern(200, 99), 0, 1});
  }
  // modr's procedure lies where moda's does: written last in the pass,
  // read again long after moda's read
  libentry shared = modules[MODULES - 1][2];
  shared.data = modules[0][2].data;
  size_t at = 0;
  for (const placed& p : s.file)
    if (p.e.name == "pmoda") at = p.at;
  s.file.push_back({shared, at});
  // modc's statics are said to lie past the end of the file: its save
  // fails, and the pass leaves out what follows of modc, unlike the reads
  // planned ahead of it; their bytes are a gap in the module
  for (placed& p : s.file)
    if (p.e.type == "sta" && p.e.name == "modc") p.at = 26 + s.data.size() + 100000;
  // the table: each module, then its entries by name and type
  for (auto& e : modules) {
    if (&e == &modules[MODULES - 1]) e[2] = shared;
    s.table.push_back(e[0]);
    if (e[0].name == "modi") continue;
    s.table.push_back(e[1]);
    if (e[0].name == "modc") continue;
    s.table.push_back(e[3]);
    s.table.push_back(e[2]);
  }
  return s;
}

// The room a file takes on the disk beyond what its bytes need, -1 where
// the system does not say. The pass takes room for the entries it plans
// before it writes them; what it did not write must not stay taken.
long long roomover(const std::string& p) {
#ifndef _WIN32
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  long long need = (static_cast<long long>(st.st_size) + 4095) / 4096 * 4096;
  return static_cast<long long>(st.st_blocks) * 512 - need;
#else
  (void)p;
  return -1;
#endif
}

// the progress lines of a retention of these modules
std::string progress(const std::vector<libentry>& table, const std::string& gone, const char* said) {
  std::string out = banner + "\nupdating - lib.krl\n";
  for (const libentry& e : table) {
    if (e.type != "obj") continue;
    char line[64];
    std::snprintf(line, sizeof line, "\n   %12s ", (e.name + ".obj").c_str());
    out += line;
    if (e.name == "modc")
      out += "retained \nSHORTLIB [mtbuf,loado]:  P1='sta' P2='modc' P3='len 27 read 0'\nLOAD [save,saveobjs]:  P1='sta'";
    else if (e.name == "modi")
      out += "retained \nMALLOC [mtbuf,loado]:  ERROR\nLOAD [save,saveobjs]:  P1='cod'";
    else
      out += e.name == gone ? said : "retained ok";
  }
  return out + "\n\nKREL complete \n";
}

// the library out of table order, updated and deleted from in folder d
void rewritescrambled(const tempdir& d) {
  scrambled s = library();
  bytes lib = writeplaced(s.data, s.file);
  ASSERT_GT(lib.size(), 3u * 262144);  // more than the reads and output blocks
  struct runcase {
    const char *what, *args, *krp, *gone, *said;
  };
  const runcase cases[] = {
      {"update that replaces nothing", "lib", "", "", ""},
      {"deletion of a module", "lib -", "modf.obj\r\n", "modf", "deleted"},
  };
  for (const runcase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) fs::remove(d.path / f);
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", c.krp);
    result2 r = runkrel2(d, c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, progress(s.table, c.gone, c.said));
    std::vector<libentry> kept;
    for (const libentry& e : s.table)
      if (e.objname != c.gone) kept.push_back(e);
    EXPECT_TRUE(readfile(d / "lib.tmp") == buildlib(kept)) << "the new library differs";
    // some of the planned entries could not be written: their room is given back
    EXPECT_LE(roomover(d / "lib.tmp"), 4096) << "room taken past the end of the new library";
    // and that library, in table order now, is a fixed point
    fs::rename(d / "lib.tmp", d / "lib.krl");
    writefile(d / "lib.krp", "");
    EXPECT_EQ(runkrel2(d, "lib").rc, 0);
    EXPECT_TRUE(readfile(d / "lib.tmp") == buildlib(kept)) << "the second rewrite differs";
    EXPECT_LE(roomover(d / "lib.tmp"), 4096);
  }
}

// A library mostly in table order, so that the retention pass has long
// runs of entries to copy as they lie (the system copies them where the
// file system clones): the first run where the new library puts it,
// the second a block of the file system further on (an orphan's bytes
// before it are not written), the third at an odd distance. Inside the
// runs, an empty procedure and a procedure whose directory line points at
// the bytes of one in the first run (shared); an orphan ends each run.
void copyruns(const tempdir& d) {
  constexpr int MODULES = 24;
  std::vector<libentry> table;
  std::vector<placed> file;
  bytes data;
  auto put = [&](const libentry& e) {
    file.push_back({e, 26 + data.size()});
    data.insert(data.end(), e.data.begin(), e.data.end());
  };
  auto orphan = [&](size_t n) { put({"cod", "stray" + std::to_string(data.size()), "gone", pattern(n, 99), 0, 1}); };
  size_t sharedat = 0;
  for (int m = 0; m < MODULES; m++) {
    std::string name = std::string("run") + char('a' + m);
    uint8_t seed = uint8_t(m * 16);
    // in table order: the module, its procedure ("p..." before "r..."),
    // its main code, its statics
    std::vector<libentry> e = {
        {"obj", name, name, pattern(90 + 16 * size_t(m), seed), 0, 0},
        {"cod", "p" + name, name, pattern(m == 5 ? 0 : 20000 + 401 * size_t(m), uint8_t(seed + 2)), 0, 2},
        {"cod", name, name, pattern(9000 + 397 * size_t(m), uint8_t(seed + 1)), 0, 1},
        {"sta", name, name, pattern(25 + size_t(m), uint8_t(seed + 3)), 0, 3},
    };
    if (m == 14) e[1].data = table[4 * 2 + 1].data;  // runc's procedure
    for (const libentry& x : e) table.push_back(x);
    for (size_t k = 0; k < e.size(); k++) {
      if (m == 14 && k == 1) {
        // its bytes are runc's, in the first run; the orphan in its place
        // keeps the next run a whole block from its new place
        file.push_back({e[k], sharedat});
        orphan(e[k].data.size() + 4096);
        continue;
      }
      if (m == 2 && k == 1) sharedat = 26 + data.size();
      put(e[k]);
    }
    if (m == 9) orphan(4096);
    if (m == 19) orphan(1000);
  }
  bytes lib = writeplaced(data, file);
  ASSERT_GT(lib.size(), 3u * 262144);
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) fs::remove(d.path / f);
  writefile(d / "lib.krl", lib);
  writefile(d / "lib.krp", "");
  result2 r = runkrel2(d, "lib");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, progress(table, "", ""));
  EXPECT_TRUE(readfile(d / "lib.tmp") == buildlib(table)) << "the new library differs";
}

TEST(Retention, ALibraryOutOfTableOrderIsRewrittenByteForByteInTableOrder) {
  tempdir d;
  rewritescrambled(d);
}

TEST(Retention, RunsOfEntriesBackToBackAreCopiedAsTheyLie) {
  tempdir d;
  copyruns(d);
}

// true when some of the file's blocks are shared with another file
bool sharesblocks(const std::string& path) {
#ifdef __linux__
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  constexpr unsigned MAXEXT = 64;
  alignas(fiemap) char buf[sizeof(fiemap) + MAXEXT * sizeof(fiemap_extent)] = {};
  auto* m = reinterpret_cast<fiemap*>(buf);
  m->fm_length = FIEMAP_MAX_OFFSET;
  m->fm_extent_count = MAXEXT;
  bool shared = false;
  if (::ioctl(fd, FS_IOC_FIEMAP, m) == 0)
    for (unsigned k = 0; k < m->fm_mapped_extents; k++) shared = shared || (m->fm_extents[k].fe_flags & FIEMAP_EXTENT_SHARED);
  ::close(fd);
  return shared;
#else
  (void)path;
  return false;
#endif
}

// On XFS the runs are cloned: one call of the system for a whole run
TEST(Retention, OnXfsRunsAreClonedAndTheLibraryIsTheSame) {
  xfsdir x;
  if (!x.mounted) GTEST_SKIP() << noxfs;
  copyruns(x.d);
  // the first run lies where it lay: its blocks are the library's
  EXPECT_TRUE(sharesblocks(x.d / "lib.tmp")) << "nothing of the new library was cloned";
  rewritescrambled(x.d);
}

}  // namespace
