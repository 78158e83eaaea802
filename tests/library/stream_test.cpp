// The library stream across loads: kept open while the entries come from
// one library, read ahead, reopened when the library changes, and left
// where a plain read would leave it for the token reader.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "entries/obj.h"
#include "convert/kern.h"
#include "library/release.h"
#include "libfixture.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "library/save.h"
#include "library/token.h"
#include "support/clib.h"
#include "support/omalloc.h"

namespace {

using namespace krtest;

class Stream : public fresh {
 protected:
  void SetUp() override {
    fresh::SetUp();
    krel::objalloc(0);
    krel::libs().objf = static_cast<char**>(krel::_xalloc(sizeof(char*)));
    ASSERT_NE(krel::om_init(200), 0u);
  }
  // the data of entry i as loaded into the object space
  bytes loaded(int i) {
    krel::dos::farptr at = krel::istype(i, "obj") ? krel::objdata(i) : krel::obj[i].p;
    bytes b(krel::obj[i].len);
    krel::dos::get(b.data(), at, b.size());
    return b;
  }
  int find(const char* type, const char* name, uint16_t file) {
    for (int k = 0; k < krel::objl; k++)
      if (krel::istype(k, type) && std::strcmp(krel::obj[k].name, name) == 0 && krel::obj[k].file == file)
        return k;
    return -1;
  }
};

TEST_F(Stream, EntriesOfOneLibraryComeThroughOneOpenStreamInAnyOrder) {
  tempdir d;
  // entries larger than one read ahead as well as small ones
  std::vector<libentry> e = {{"obj", "big", "big", pattern(300, 1)},
                             {"cod", "big", "big", pattern(40000, 2), 0, 1},
                             {"sta", "big", "big", pattern(30000, 3), 0, 2},
                             {"obj", "tax", "tax", pattern(65000, 4)},
                             {"cod", "calc", "tax", pattern(7, 5), 0, 1}};
  writefile(d / "lib.krl", buildlib(e));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  std::FILE* stream = krel::libs().file;
  int fd = fileno(stream);
  const char* order[][2] = {{"sta", "big"}, {"cod", "calc"}, {"obj", "big"}, {"cod", "big"},
                            {"obj", "tax"}, {"sta", "big"}, {"cod", "big"}};
  for (auto& o : order) {
    int i = find(o[0], o[1], 1);
    ASSERT_GE(i, 0);
    ASSERT_EQ(krel::loadobjt(i), 1) << o[0] << " " << o[1];
    const libentry* want = nullptr;
    for (auto& x : e)
      if (x.type == o[0] && x.name == o[1]) want = &x;
    EXPECT_EQ(loaded(i), want->data) << o[0] << " " << o[1];
    EXPECT_EQ(krel::libs().file, stream);
    EXPECT_EQ(fileno(krel::libs().file), fd);
    krel::release(i);
    if (krel::istype(i, "cod")) krel::release(krel::objindex("obj", krel::obj[i].objname));
  }
}

TEST_F(Stream, AnotherLibraryIsReopenedAndNothingReadAheadFromTheFirstIsUsed) {
  tempdir d;
  // the same offsets in both files, other bytes
  writefile(d / "one.krl", buildlib({{"obj", "alpha", "alpha", pattern(500, 1)},
                                     {"sta", "alpha", "alpha", pattern(500, 2)}}));
  // The seeds 7 and 8 differ from 1 and 2 above, so bytes kept from the wrong file show up in the
  // comparison.
  writefile(d / "two.krl", buildlib({{"obj", "beta", "beta", pattern(500, 7)},
                                     {"sta", "beta", "beta", pattern(500, 8)}}));
  ASSERT_EQ(krel::loadnam((d / "one").c_str()), 1);
  ASSERT_EQ(krel::loadnam((d / "two").c_str()), 1);
  struct step {
    const char *type, *name;
    uint8_t seed;
  };
  // The library changes between steps 1 and 2, 2 and 3, 3 and 4, and 5 and 6. Step 5 repeats step
  // 4, a second load without a change.
  const step steps[] = {{"obj", "alpha", 1}, {"obj", "beta", 7}, {"sta", "alpha", 2},
                        {"sta", "beta", 8},  {"sta", "beta", 8}, {"obj", "alpha", 1}};
  for (const step& s : steps) {
    // Type and name are enough here because the two libraries share no entry name.
    int i = krel::objindex(s.type, s.name);
    ASSERT_GE(i, 0);
    ASSERT_EQ(krel::loadobjt(i), 1);
    EXPECT_EQ(loaded(i), pattern(500, s.seed)) << s.type << " " << s.name;
    krel::release(i);
  }
}

TEST_F(Stream, ALibraryRewrittenAndLoadedAgainIsReadAnew) {
  tempdir d;
  writefile(d / "lib.krl", buildlib({{"obj", "alpha", "alpha", pattern(100, 1)}}));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  ASSERT_EQ(krel::loadobjt(0), 1);
  EXPECT_EQ(loaded(0), pattern(100, 1));
  krel::release(0);
  krtest::reset();
  SetUp();
  writefile(d / "lib.krl", buildlib({{"obj", "alpha", "alpha", pattern(100, 9)}}));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  ASSERT_EQ(krel::loadobjt(0), 1);
  EXPECT_EQ(loaded(0), pattern(100, 9));
}

TEST_F(Stream, EntriesReachingPastTheEndReadWhatThereIs) {
  tempdir d;
  bytes lib = buildlib({{"obj", "alpha", "alpha", pattern(30, 4)}});
  size_t size = lib.size();
  std::string tail = "0123456789";
  // The ten bytes go behind the directory, where no entry points; the cases below aim entry 0 at
  // them by hand. From here on size is the length of the whole file.
  lib.insert(lib.end(), tail.begin(), tail.end());
  size += tail.size();
  writefile(d / "lib.krl", lib);
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  struct shortcase {
    int32_t fpointer;
    uint16_t len;
    std::string message;  // empty: loaded whole
  };
  // Ten bytes from size - 10 end exactly at the end of the file and load whole. Asking for 11
  // there finds only 10, and a start at or past the end, or before the beginning, finds none.
  const shortcase cases[] = {
      {int32_t(size - 10), 10, ""},
      {int32_t(size - 10), 11, "len 11 read 10"},
      {int32_t(size), 5, "len 5 read 0"},
      {int32_t(size + 1000), 5, "len 5 read 0"},
      {-4, 5, "len 5 read 0"},
  };
  for (const shortcase& c : cases) {
    krel::obj[0].fpointer = c.fpointer;
    krel::obj[0].len = c.len;
    // A zero p marks the entry as not loaded, so each case really reads from the file.
    krel::obj[0].p = 0;
    capture out;
    int ok = krel::loadobjt(0);
    std::string text = out.text();
    if (c.message.empty()) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(text, "");
      bytes want(tail.begin(), tail.end());
      EXPECT_EQ(loaded(0), want);
      krel::release(0);
    } else {
      EXPECT_EQ(ok, 0) << c.fpointer;
      EXPECT_EQ(text, "\nSHORTLIB [mtbuf,loado]:  P1='obj' P2='alpha' P3='" + c.message + "'") << c.fpointer;
      // A failed load must leave p at zero, which is why only the case that succeeds releases the
      // entry. The plus makes a temporary, as EXPECT_EQ binds its arguments by reference.
      EXPECT_EQ(+krel::obj[0].p, 0u);
    }
  }
}

TEST_F(Stream, TheTokenReaderGoesOnAfterTheEntryLoadedLast) {
  tempdir d;
  // the directory follows the last entry's data
  writefile(d / "lib.krl", buildlib({{"obj", "alpha", "alpha", pattern(40, 1)},
                                     {"sta", "alpha", "alpha", pattern(20, 2)}}));
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  // The sta entry is loaded first and obj second, so the stream has to step back. Read-ahead may
  // have gone further, yet the next character must be the one right after the 40 bytes of obj.
  ASSERT_EQ(krel::loadobjt(krel::objindex("sta", "alpha")), 1);
  ASSERT_EQ(krel::loadobjt(krel::objindex("obj", "alpha")), 1);
  char buf[64], *p = buf;
  // after the "obj" entry comes the "sta" entry's data
  EXPECT_EQ(uint8_t(krel::gettokenc()), pattern(20, 2)[0]);
  // Both are released so that the sta entry is read from the file again. The stream then stands
  // behind its 20 bytes, at the directory, whose first line starts with obj alpha.
  krel::release(krel::objindex("obj", "alpha"));
  krel::release(krel::objindex("sta", "alpha"));
  ASSERT_EQ(krel::loadobjt(krel::objindex("sta", "alpha")), 1);
  EXPECT_STREQ(krel::gettoken(&p, ' '), "obj");
  EXPECT_STREQ(krel::gettoken(&p, ' '), "alpha");
}

// the directory line against its printf form
TEST(DirLine, FormattedByHandAsPrintfWould) {
  // pos and size are arguments of dirline and not fields of the entry; size is the room in the
  // buffer, its zero byte included.
  struct linecase {
    const char *type, *name, *objname, *date, *time;
    unsigned long pos;
    uint16_t len, s, symidx;
    size_t size;
  };
  // s and symidx are stored unsigned but printed signed: 65535 comes out as -1, 32768 as -32768
  // and 65534 as -2, while len 65535 stays 65535. The last two rows cut the line short: size 20
  // leaves 19 characters and a zero byte, size 1 just the zero byte.
  const linecase cases[] = {
      {"obj", "tax", "tax", "07/10/90", "14:05:09", 26, 412, 0, 0, 256},
      {"cod", "calc", "tax", "07/10/90", "14:05:10", 658, 96, 1, 2, 256},
      {"sta", "twelvechars", "elevenchars", "12/31/99", "23:59:59", 4294967295ul, 65535, 65535, 32768, 256},
      {"cod", "x", "y", "", "", 0, 0, 32767, 65534, 256},
      {"obj", "", "", "01/01/00", "00:00:00", static_cast<unsigned long>(-1L), 1, 0, 0, 256},
      {"obj", "tax", "tax", "07/10/90", "14:05:09", 26, 412, 0, 0, 20},
      {"obj", "tax", "tax", "07/10/90", "14:05:09", 26, 412, 0, 0, 1},
  };
  for (const linecase& c : cases) {
    struct krel::obj o;
    std::memset(&o, 0, sizeof o);
    std::strcpy(o.type, c.type);
    std::strcpy(o.name, c.name);
    std::strcpy(o.objname, c.objname);
    std::strcpy(o.date, c.date);
    std::strcpy(o.time, c.time);
    o.len = c.len;
    o.s = c.s;
    o.symidx = c.symidx;
    char want[300], got[300];
    // The filler shows where writing stopped. Both buffers hold 300 bytes and size is at most 256,
    // so got[c.size] exists.
    std::memset(got, 'z', sizeof got);
    // snprintf returns the length of the full line even when it is cut, and dirline has to return
    // the same number.
    int n = std::snprintf(want, c.size, "%s %s %s %lu %u %d %d %s %s\r\n", o.type, o.name, o.objname, c.pos,
                          unsigned(o.len), int(int16_t(o.s)), int(int16_t(o.symidx)), o.date, o.time);
    EXPECT_EQ(krel::dirline(got, c.size, o, c.pos), size_t(n));
    EXPECT_STREQ(got, want);
    EXPECT_EQ(got[c.size], 'z');  // nothing written beyond the buffer
  }
}

// The retention pass writes an entry that is not loaded straight from the
// read-ahead window. What it writes, says and leaves in the object space
// must be what loading, writing and releasing the entry gives.
struct retained {
  bytes out, nam;
  std::string said;
  std::vector<int32_t> arena;  // free bytes after each entry
  std::vector<bool> loaded;    // the entry's data in the object space after its save
};

retained retain(const tempdir& d, bool copying) {
  krtest::reset();
  krel::objalloc(0);
  krel::libs().objf = static_cast<char**>(krel::_xalloc(sizeof(char*)));
  EXPECT_NE(krel::om_init(100), 0u);
  EXPECT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  std::string out = d / (copying ? "copied.tmp" : "loaded.tmp"), nam = out + ".nam";
  krel::libs().outfile = std::fopen(out.c_str(), "wb");
  std::FILE* names = std::fopen(nam.c_str(), "wb");
  krel::copyretained(copying);
  retained r;
  capture cap;
  for (int i = 0; i < krel::objl; i++) {
    krel::k_save(i, names);
    r.loaded.push_back(krel::obj[i].p != 0);
    if (krel::istype(i, "obj") || krel::istype(i, "lst"))
      krel::mbuf(krel::OP_RELEASE, i);
    else
      krel::release(i);
    r.arena.push_back(krel::ototal());
  }
  r.said = cap.text();
  krel::copyretained(false);
  std::fclose(krel::libs().outfile);
  krel::libs().outfile = nullptr;
  std::fclose(names);
  r.out = readfile(out);
  r.nam = readfile(nam);
  return r;
}

TEST(CopiedEntries, AreWrittenSaidAndAllocatedAsLoadedOnes) {
  tempdir d;
  std::vector<libentry> e = {{"obj", "big", "big", pattern(300, 1)},
                             {"cod", "big", "big", pattern(40000, 2), 0, 1},
                             {"sta", "big", "big", pattern(30000, 3), 0, 2},
                             // module and code do not fit the object space together
                             {"obj", "huge", "huge", pattern(65000, 4)},
                             {"cod", "huge", "huge", pattern(60000, 5), 0, 1},
                             {"cod", "orph", "none", pattern(12, 6), 0, 1},
                             {"lst", "notes", "notes", pattern(50, 7)},
                             {"cod", "empty", "big", {}, 0, 3}};
  writefile(d / "lib.krl", buildlib(e));
  retained loaded = retain(d, false), copied = retain(d, true);
  krtest::reset();
  EXPECT_EQ(copied.out, loaded.out);
  EXPECT_EQ(copied.nam, loaded.nam);
  EXPECT_EQ(copied.said, loaded.said);
  EXPECT_EQ(copied.arena, loaded.arena);
  EXPECT_NE(loaded.said.find("MALLOC [mtbuf,loado]"), std::string::npos);
  EXPECT_NE(loaded.said.find("NOOBJ"), std::string::npos);
  // the sound entries were copied, not loaded
  ASSERT_EQ(copied.loaded.size(), e.size());
  int copies = 0;
  for (size_t k = 0; k < e.size(); k++) copies += copied.loaded[k] ? 0 : 1;
  EXPECT_GE(copies, 5);
}

}  // namespace

namespace {

// Verify reads code and statics entries straight from the library
// (readobjt). What it reads, says and leaves in the object space must be
// what loading the entry, copying its data out and releasing it gives,
// except where the object space has no room for it: then it is read all the
// same, with no MALLOC.
struct readout {
  int ok;
  bytes data;
  std::string said;
  int32_t free, high;
  uint32_t refused;
  bool loaded;
};

struct readcase {
  const char *type, *name;
  int32_t fpointer = -1;  // >= 0: the directory's offset replaced
  uint16_t len = 0;       // > 0: its length replaced
};

// the module "big" loaded and in use, as verify holds it while it reads its
// pieces; with crowd, most of the object space taken by another block
void holdmodule(bool crowd) {
  int m = krel::objindex("obj", "big");
  ASSERT_EQ(krel::loadobjt(m), 1);
  ++krel::obj[m].usage;
  if (crowd) {
    ASSERT_NE(krel::otake(30000), 0u);
  }
}

std::vector<readout> readall(const tempdir& d, bool direct, bool crowd, const std::vector<readcase>& cases) {
  krtest::reset();
  krel::objalloc(0);
  krel::libs().objf = static_cast<char**>(krel::_xalloc(sizeof(char*)));
  EXPECT_NE(krel::om_init(64), 0u);
  EXPECT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  holdmodule(crowd);
  std::vector<readout> got;
  for (const readcase& c : cases) {
    int i = krel::objindex(c.type, c.name);
    EXPECT_GE(i, 0) << c.type << " " << c.name;
    if (c.fpointer >= 0) krel::obj[i].fpointer = c.fpointer;
    if (c.len) krel::obj[i].len = c.len;
    readout r{};
    capture cap;
    krel::om().ostat.high = krel::ouse();
    if (direct) {
      r.data.assign(krel::obj[i].len, 0);
      r.ok = krel::readobjt(i, r.data.data());
      EXPECT_GE(r.ok, 0) << c.type << " " << c.name << ": read as a load";
    } else {
      r.ok = krel::loadobjt(i);
      if (r.ok) {
        r.data.assign(krel::obj[i].len, 0);
        krel::dos::get(r.data.data(), krel::obj[i].p, r.data.size());
        krel::release(i);
      }
    }
    if (r.ok != 1) r.data.clear();
    r.said = cap.text();
    r.free = krel::ototal();
    r.high = krel::om().ostat.high;
    r.refused = krel::om().ostat.refused;
    r.loaded = krel::obj[i].p != 0;
    got.push_back(r);
  }
  return got;
}

TEST(ReadEntries, AreReadSaidAndAllocatedAsLoadedAndReleasedOnes) {
  tempdir d;
  std::vector<libentry> e = {{"obj", "big", "big", pattern(300, 1)},
                             {"cod", "big", "big", pattern(40000, 2), 0, 0},
                             {"cod", "calc", "big", pattern(7, 3), 0, 1},
                             {"cod", "none", "big", {}, 0, 2},
                             {"sta", "big", "big", pattern(20000, 4), 0, 3}};
  bytes lib = buildlib(e);
  writefile(d / "lib.krl", lib);
  int32_t size = int32_t(lib.size());
  const std::vector<readcase> cases = {
      {"cod", "calc"},
      {"cod", "big"},
      {"sta", "big"},
      {"cod", "none"},
      {"cod", "calc", size - 3, 7},  // the library ends inside it
      {"cod", "calc", size + 50, 7},  // it lies past the end
      {"sta", "big", 26, 65534},      // longer than a block holds
      {"cod", "calc", 26, 65533},     // as long as a block holds: no room for it
  };
  for (bool crowd : {false, true}) {
    std::vector<readout> loaded = readall(d, false, crowd, cases), read = readall(d, true, crowd, cases);
    ASSERT_EQ(read.size(), loaded.size());
    for (size_t k = 0; k < cases.size(); k++) {
      std::string what = std::string(cases[k].type) + " " + cases[k].name + " case " + std::to_string(k) +
                         (crowd ? ", crowded" : "");
      EXPECT_EQ(read[k].free, loaded[k].free) << what;
      EXPECT_FALSE(read[k].loaded) << what;
      EXPECT_FALSE(loaded[k].loaded) << what;
      EXPECT_EQ(read[k].refused, loaded[k].refused) << what;
      EXPECT_EQ(read[k].high, loaded[k].high) << what;
      // the object space has no room to load it (the big code beside the
      // crowd; a block's length): read all the same, whole or cut short as
      // the library has it, with no MALLOC
      if (k == 7 || (k == 1 && crowd)) {
        EXPECT_NE(loaded[k].said.find("MALLOC"), std::string::npos) << what;
        EXPECT_EQ(read[k].said.find("MALLOC"), std::string::npos) << what;
        bool whole = cases[k].fpointer < 0;
        EXPECT_EQ(read[k].ok, whole ? 1 : 0) << what;
        if (whole) {
          EXPECT_EQ(read[k].data, e[1].data) << what;  // the big code
        } else {
          EXPECT_NE(read[k].said.find("SHORTLIB"), std::string::npos) << what;
        }
        continue;
      }
      EXPECT_EQ(read[k].ok, loaded[k].ok) << what;
      EXPECT_EQ(read[k].data, loaded[k].data) << what;
      EXPECT_EQ(read[k].said, loaded[k].said) << what;
    }
    // the cases reach every way out: read whole, cut short, no room
    auto said = [&](const char* m) {
      return std::any_of(loaded.begin(), loaded.end(), [&](const readout& r) { return r.said.find(m) != std::string::npos; });
    };
    EXPECT_TRUE(said("SHORTLIB")) << crowd;
    EXPECT_TRUE(said("MALLOC")) << crowd;
    EXPECT_EQ(loaded[0].ok, 1);
    EXPECT_EQ(loaded[1].ok, crowd ? 0 : 1);
  }
  krtest::reset();
}

// Where a load or a release would touch more than the entry's own block,
// the entry is left to the loader.
TEST(ReadEntries, AreLeftToTheLoaderWhereMoreThanTheirBlockIsTouched) {
  tempdir d;
  writefile(d / "lib.krl", buildlib({{"obj", "big", "big", pattern(300, 1)},
                                     {"cod", "calc", "big", pattern(7, 3), 0, 1},
                                     {"sta", "big", "big", pattern(20, 4), 0, 2},
                                     {"lst", "notes", "notes", pattern(50, 7)}}));
  krtest::reset();
  krel::objalloc(0);
  krel::libs().objf = static_cast<char**>(krel::_xalloc(sizeof(char*)));
  ASSERT_NE(krel::om_init(64), 0u);
  ASSERT_EQ(krel::loadnam((d / "lib").c_str()), 1);
  int m = krel::objindex("obj", "big"), c = krel::objindex("cod", "calc"), s = krel::objindex("sta", "big"),
      l = krel::objindex("lst", "notes");
  uint8_t buf[64];
  int32_t live = krel::om().ostat.live;
  // the module is not loaded: the load would load it
  EXPECT_EQ(krel::readobjt(c, buf), -1);
  ASSERT_EQ(krel::loadobjt(m), 1);
  // loaded but not in use: the release would free it
  EXPECT_EQ(krel::readobjt(c, buf), -1);
  ++krel::obj[m].usage;
  EXPECT_EQ(krel::readobjt(c, buf), 1);
  EXPECT_EQ(bytes(buf, buf + 7), pattern(7, 3));
  // a list entry stays loaded after a release; a module is not read here
  EXPECT_EQ(krel::readobjt(l, buf), -1);
  EXPECT_EQ(krel::readobjt(m, buf), -1);
  // its module starting
  krel::obj[m].stat |= krel::OBJ_STARTING;
  EXPECT_EQ(krel::readobjt(s, buf), -1);
  krel::obj[m].stat &= uint16_t(~krel::OBJ_STARTING);
  // an entry loaded already
  ASSERT_EQ(krel::loadobjt(s), 1);
  EXPECT_EQ(krel::readobjt(s, buf), -1);
  krel::release(s);
  // a watch on loads sees every load
  auto was = krel::setloadwatch([](int) {});
  EXPECT_EQ(krel::readobjt(s, buf), -1);
  krel::setloadwatch(was);
  EXPECT_EQ(krel::readobjt(s, buf), 1);
  EXPECT_EQ(bytes(buf, buf + 20), pattern(20, 4));
  --krel::obj[m].usage;
  krel::release(m);
  EXPECT_EQ(krel::om().ostat.live, live);
  krtest::reset();
}

}  // namespace
