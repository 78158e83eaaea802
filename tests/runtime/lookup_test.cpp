// The answers the hooks remember and the ids found at a known place, against
// the scans they stand for, after every kind of change to the table and the
// object space: registers, unloads, re-sorts, releases and links again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rtfixture.h"
#include "host/host.h"
#include "host/track.h"
#include "library/release.h"
#include "library/unload.h"
#include "support/omalloc.h"

namespace {

using krtest::calcmod;
using krtest::Runtime;
namespace dos = krel::dos;

// The scans, as the hooks made them on every call: the smallest "cod" entry
// whose block holds the address, else the "obj" entry holding it; its module
// the first "obj" entry of its objname, of its own library when there is one.
int scanholder(uint32_t a) {
  int best = -1, mod = -1;
  for (int k = 0; k < krel::objl; k++) {
    const struct krel::obj& o = krel::obj[k];
    if (!o.p) continue;
    uint32_t b = dos::lin(o.p), n = krel::span(k);
    if (a < b || a - b >= n) continue;
    if (std::strcmp(o.type, "cod") == 0) {
      if (best < 0 || o.len < krel::obj[best].len) best = k;
    } else if (std::strcmp(o.type, "obj") == 0) {
      mod = k;
    }
  }
  return best >= 0 ? best : mod;
}
int scanmodule(int i) {
  int any = -1;
  for (int k = 0; k < krel::objl; k++) {
    if (std::strcmp(krel::obj[k].type, "obj") != 0 ||
        std::strncmp(krel::obj[k].name, krel::obj[i].objname, krel::OBJNAMESIZE) != 0)
      continue;
    if (krel::obj[k].file == krel::obj[i].file) return k;
    if (any < 0) any = k;
  }
  return any;
}
// what the hook counts a call of code at c on, by the scans
std::pair<int, int> scancallee(dos::farptr c) {
  int h = scanholder(dos::lin(c));
  if (h < 0) return {-1, -1};
  bool cod = std::strcmp(krel::obj[h].type, "cod") == 0;
  int j = cod ? scanmodule(h) : h;
  if (j >= 0 && !krel::obj[j].p) j = -1;
  return {cod ? h : -1, j};
}

// a second module whose names sort before calcmod's, and one whose procedure
// shares a name with calcmod's in another library
const th::tmod firstmod{"AAMOD", {{"AAA", 1, 40}, {"ABB", 1, 12}, {"STATICS$", 2, 2}}};
const th::tmod twinmod{"ZZMOD", {{"CALC", 1, 30}, {"STATICS$", 2, 2}}};

struct Lookups : Runtime, ::testing::WithParamInterface<bool> {
  // with the blocks known, as a host's session knows them, or by the scan
  void SetUp() override {
    Runtime::SetUp();
    knowing();
  }
  void knowing() {
    if (!GetParam()) return;
    krel::noborrowers(true);
    krel::knowblocks(true);
    krel::setloadwatch(krel::blockloaded);
  }
  std::vector<std::string> procs{"calc", "helper", "aaa", "abb"};
  // every id with the index it had when the last check ended
  std::map<krel::objid, int> places;

  // Every procedure record that holds object-space code, asked twice (the
  // second answer is the remembered one), gives the scans' entries; every
  // id found from its last place gives what a search gives.
  void check(const std::string& step) {
    SCOPED_TRACE(step);
    for (const std::string& p : procs) {
      dos::farptr vc = th::sym(p), code = th::codeof(vc);
      if (!code) continue;
      dos::farptr c = dos::norm(code);
      std::pair<int, int> want = scancallee(c);
      for (int round = 0; round < 2; round++) {
        int i = -2, j = -2;
        bool found = krel::callee(vc, c, &i, &j);
        EXPECT_EQ(std::make_pair(i, j), want) << p << " round " << round;
        EXPECT_EQ(found, want.first >= 0 || want.second >= 0) << p;
      }
    }
    // and addresses at the edges of every block with data, inside and just
    // past it (another block, a statics block, no entry's), through a
    // record of the host's that holds them
    dos::farptr probe = th::sym("probe");
    for (int k = 0; k < krel::objl; k++) {
      if (!krel::obj[k].p) continue;
      uint32_t b = dos::lin(krel::obj[k].p), n = krel::span(k);
      for (uint32_t a : {b, b + n - 1, b + n, b + n + 2}) {
        dos::farptr c = dos::fromlin(a);
        dos::wr32(probe + krel::host::VC_CODE, c);
        std::pair<int, int> want = scancallee(c);
        for (int round = 0; round < 2; round++) {
          int i = -2, j = -2;
          krel::callee(probe, c, &i, &j);
          EXPECT_EQ(std::make_pair(i, j), want) << krel::obj[k].type << " " << krel::obj[k].name << " +" << a - b;
        }
      }
    }
    for (auto [id, at] : places) EXPECT_EQ(krel::objfindat(id, at), krel::objfind(id)) << "id " << id;
    places.clear();
    for (int k = 0; k < krel::objl; k++) places[krel::objidof(k)] = k;
    // ids of entries that left the table, from places that others now hold
    for (krel::objid gone = 1; gone <= krel::tab().lastid; gone++)
      if (!places.count(gone)) {
        EXPECT_EQ(krel::objfindat(gone, 0), -1);
      }
  }
};

TEST_P(Lookups, RememberedAnswersAreTheScansAcrossRegistersUnloadsSortsAndReleases) {
  lib("one", th::entries(calcmod));
  std::string two = dir + "/two", three = dir + "/three";
  th::writelib(two, th::entries(firstmod));
  th::writelib(three, th::entries(twinmod));
  auto releaseall = [] {
    for (int k = 0; k < krel::objl; k++) krel::release(k);
  };
  struct step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<step> steps = {
      {"calc linked and called", [] { th::call("calc"); }},
      {"helper called, the same module", [] { th::call("helper"); }},
      {"called again: remembered", [] { th::call("calc"), th::call("helper"); }},
      {"a library registered that sorts first", [&] { ASSERT_EQ(krel::loadnam(two.c_str()), 1); }},
      {"its procedures linked", [] { th::call("aaa"), th::call("abb"); }},
      {"a statics entry loaded, which holds code of no call", [&] { EXPECT_GE(load("sta", "calcmod"), 0); }},
      {"calc's entry released", [] { krel::release(th::find("cod", "calc")); }},
      {"calc linked again, perhaps where it was", [] { th::call("calc"); }},
      {"calc called from inside aaa, which registers a twin of calc",
       [&] {
         th::on("aaa", [&](const th::args&) {
           EXPECT_EQ(krel::loadnam(three.c_str()), 1);
           th::call("calc");
         });
         th::call("aaa");
         th::on("aaa", [](const th::args&) {});
       }},
      {"the twin's library unloaded", [] { ASSERT_EQ(krel::unloadlib(3), 3); }},
      {"the table sorted by library, then by name again", [] { krel::sortobjf(), krel::sortobj(); }},
      {"every entry released", releaseall},
      {"every procedure linked again", [&] {
         for (const std::string& p : procs) th::call(p);
       }},
      {"room made for a block the object space cannot give",
       [] {
         dos::farptr hog = krel::omalloc(0xF000);
         ASSERT_NE(hog, 0u);
         EXPECT_EQ(krel::makeroom([] { return krel::omalloc(0xF000); }), 0u);
         krel::ofree(hog);
       }},
      {"called after the room was made", [&] {
         for (const std::string& p : procs) th::call(p);
       }},
      {"the first library's entries released, its module last",
       [] {
         for (int k = krel::objl - 1; k >= 0; k--)
           if (krel::obj[k].file == 1) krel::release(k);
       }},
      {"the second library unloaded and registered again",
       [&] {
         releaseall();
         ASSERT_EQ(krel::unloadlib(2), 2);
         ASSERT_EQ(krel::loadnam(two.c_str()), 1);
         th::call("abb");
       }},
  };
  check("registered");
  for (const step& s : steps) {
    s.run();
    check(s.name);
  }
}

// Room made in the object space: the entries released and the block given
// are the old walk's, which tried the block again after every entry of the
// table in turn, also while a call runs and holds its code.
TEST_P(Lookups, RoomIsMadeAsTheWalkOverEveryEntryMadeIt) {
  std::vector<th::tentry> es;
  for (const th::tmod& m : {calcmod, firstmod, twinmod})
    for (th::tentry& e : th::entries(m)) es.push_back(e);
  struct outcome {
    dos::farptr block;
    std::vector<std::string> loaded;
    bool operator==(const outcome&) const = default;
  };
  auto walk = [](uint16_t size) {
    for (int x = 0;; x++) {
      if (dos::farptr b = krel::omalloc(size)) return b;
      if (x >= krel::objl) return dos::farptr(0);
      krel::release(x);
    }
  };
  auto run = [&](bool walking, uint16_t size, bool inside) {
    krtest::reset();
    th::attach();
    EXPECT_EQ(krel::c_main(4, "[dev]"), 1);
    knowing();
    lib(walking ? "walk" : "room", es);
    for (const std::string& p : procs) th::call(p);
    dos::farptr got = 0;
    auto make = [&] { got = walking ? walk(size) : krel::makeroom([&] { return krel::omalloc(size); }); };
    if (inside) {
      th::on("aaa", [&](const th::args&) { make(); });
      th::call("aaa");
    } else {
      make();
    }
    outcome o{got, {}};
    for (int k = 0; k < krel::objl; k++)
      if (krel::obj[k].p) o.loaded.push_back(std::string(krel::obj[k].type) + " " + krel::obj[k].name);
    return o;
  };
  int released = 0;
  for (uint16_t size : {uint16_t(64), uint16_t(1024), uint16_t(2500), uint16_t(3800), uint16_t(6000)})
    for (bool inside : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (inside ? " inside a call" : ""));
      outcome walked = run(true, size, inside), made = run(false, size, inside);
      EXPECT_EQ(made, walked) << made.loaded.size() << " loaded against " << walked.loaded.size();
      released += made.loaded.size() < 12;
    }
  EXPECT_GT(released, 0) << "no size made the object space release anything";
}

INSTANTIATE_TEST_SUITE_P(ScanOrBlocks, Lookups, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "blocks_known" : "scan"; });

}  // namespace
