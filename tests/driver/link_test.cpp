// krel --link end to end, on libraries that the librarian itself builds
// from mkobj modules; and the fault path of a stray access in process.
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "common.h"
#include "driver/run.h"
#include "mkobj/mkobj.h"
#include "modules.h"
#include "platform/mem.h"
#include "runtime/linkcheck.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace {

using namespace krtest;

// a main procedure, two procedures, statics and an expression; scanned
const char* const shopdesc = R"(
module shop
seg SHOP     00*22 01 02 03 FF
seg WALK     00*22 11 12 13 14 FF
seg SUM      00*22 21 22 FF
seg STATICS  00*22 41 FF
expr 51 52 53 FF
sym SHOP$MOD 1
sym SHOP     1 seg 1
sym WALK     1 seg 2
sym SUM      3 seg 3
sym $1       1 expr
sym PRINTF   0
sym STATICS$ 2 seg 4
)";
// a procedure and a function; outside the scan list, so stored whole
const char* const repdesc = R"(
module rep
seg REP 00*22 40*6
seg TOTAL 00*22 48 FF
sym REP$M 1
sym REP 1 seg 1
sym TOTAL 3 seg 2
)";
// stored whole, but no procedure is named like the module
const char* const bagdesc = R"(
module bag
seg ONE 00*22 61 FF
sym BAG$M 1
sym ONE 1 seg 1
)";
// statics without a code block: scanned, the module has no "sta" entry;
// stored whole, its statics symbol has no code offset
const char* const nostdesc = R"(
module nost
seg NOST 00*22 01 FF
seg WORK 00*22 02 FF
sym NOST$M 1
sym NOST 1 seg 1
sym WORK 1 seg 2
sym STATICS$ 2
)";
// a four-byte procedure next to a sound one
const char* const tinydesc = R"(
module tin
seg BIG  00*22 71 FF
seg TINY 31 32 33 FF
sym TIN$M 1
sym BIG  1 seg 1
sym TINY 1 seg 2
)";

struct dirline {
  std::string type, name;
  uint32_t off;
  uint16_t len;
};

std::vector<dirline> directory(const bytes& b) {
  uint32_t pobj = le32(b, 4), plst = le32(b, 10);
  std::istringstream in(std::string(b.begin() + pobj, b.begin() + plst));
  std::vector<dirline> d;
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    dirline e;
    std::string obj;
    f >> e.type >> e.name >> obj >> e.off >> e.len;
    d.push_back(e);
  }
  return d;
}

const dirline& entry(const std::vector<dirline>& d, const std::string& type, const std::string& name) {
  for (const dirline& e : d)
    if (e.type == type && e.name == name) return e;
  throw std::runtime_error("no entry " + type + " " + name);
}

std::map<std::string, bytes> snapshot(const tempdir& d) {
  std::map<std::string, bytes> m;
  for (auto& e : fs::directory_iterator(d.path)) m[e.path().filename().string()] = readfile(e.path().string());
  return m;
}

std::vector<std::string> textlines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// lib.krl built by a run from the given modules (name -> description), the
// scanned ones listed in lib.sca; nothing else left in the directory
void buildlib(const tempdir& d, const std::map<std::string, const char*>& mods, const std::string& sca) {
  std::string krp;
  for (auto& [name, desc] : mods) {
    mkobj::write(desc, d / (name + ".obj"));
    krp += name + ".obj\r\n";
  }
  writefile(d / "lib.krp", krp);
  writefile(d / "lib.sca", sca);
  result r = runkrel(d, "lib");
  ASSERT_EQ(r.rc, 0) << r.out;
  fs::rename(d / "lib.tmp", d / "lib.krl");
  for (auto& e : fs::directory_iterator(d.path))
    if (e.path().filename() != "lib.krl") fs::remove(e.path());
}

std::string bytesof(const std::vector<dirline>& d, const std::string& type, const std::string& name) {
  return type + " " + name + " " + std::to_string(entry(d, type, name).len) + " bytes";
}

std::string linkedline(const std::string& proc, const std::string& loaded) {
  char l[160];
  std::snprintf(l, sizeof l, "%-11s linked: %s", proc.c_str(), loaded.c_str());
  return l;
}

TEST(Link, EveryProcedureOfALibraryLinks) {
  tempdir d;
  buildlib(d, {{"shop", shopdesc}, {"rep", repdesc}}, "shop.obj\r\n");
  bytes lib = readfile(d / "lib.krl");
  std::vector<dirline> dir = directory(lib);
  auto before = snapshot(d);
  result2 r = runkrel2(d, "--link lib");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> rows = textlines(r.out);
  // table order; the expression and the statics are no procedures, rep is
  // reached through its main code entry
  std::vector<std::string> want = {
      "",
      linkedline("rep", bytesof(dir, "obj", "rep") + ", " + bytesof(dir, "cod", "rep") + "; 1 module started"),
      linkedline("shop", bytesof(dir, "obj", "shop") + ", " + bytesof(dir, "cod", "shop") + ", " +
                             bytesof(dir, "sta", "shop") + "; 1 module started"),
      linkedline("sum", bytesof(dir, "cod", "sum")),
      linkedline("walk", bytesof(dir, "cod", "walk")),
  };
  ASSERT_EQ(rows.size(), want.size() + 1) << r.out;
  for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(rows[k], want[k]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rows.back(), m,
                               std::regex("lib\\.krl: 4 procedures, 4 linked, 2 modules started, peak ([0-9]+) of "
                                          "102400 bytes of the object space")))
      << rows.back();
  // at its peak the object space held at least shop's module, code and statics
  long peak = std::stol(m[1]);
  EXPECT_GE(peak, entry(dir, "obj", "shop").len + entry(dir, "cod", "shop").len + entry(dir, "sta", "shop").len);
  EXPECT_LT(peak, long(lib.size()) * 2);
  EXPECT_EQ(snapshot(d), before);  // lib.krl as it was, nothing else written
}

// the library, what is done to it, the command line, and what must be said
struct failure {
  const char* what;
  std::map<std::string, const char*> mods;
  const char* sca;
  std::function<void(bytes&)> damage;
  const char* args;
  // in this order on stdout; "{type name}" stands for "type name N bytes"
  // and "{#type name}" for N, the entry's length in the directory
  std::vector<const char*> said;
  int rc;
};

// the entry's data in the file, to damage
uint8_t* data(bytes& b, const std::string& type, const std::string& name) {
  return &b[entry(directory(b), type, name).off];
}

void retype(bytes& b, const std::string& from, const std::string& to) {
  uint32_t pobj = le32(b, 4);
  std::string text(b.begin() + pobj, b.end());
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  std::copy(to.begin(), to.end(), b.begin() + long(pobj + at));
}

const failure failures[] = {
    {"statics without code, scanned: the start has no statics entry to call",
     {{"nost", nostdesc}},
     "nost.obj\r\n",
     nullptr,
     "--link lib",
     {"\nNOSTA [interp, p_init]:  P1='nost'",
      "\nNOLINK [link]:  P1='nost' P2='its start was refused' P3='{obj nost}, {cod nost}'",
      "\nNOSTA [interp, p_init]:  P1='nost'",
      "\nNOLINK [link]:  P1='work' P2='its start was refused' P3='{cod work}'",
      "\nlib.krl: 2 procedures, 0 linked, 0 modules started"},
     2},
    {"statics without code, stored whole: the start would run the header",
     {{"nost", nostdesc}},
     "",
     nullptr,
     "--link lib",
     {"\nNOSTA [interp, p_init]:  P1='nost'",
      "\nNOLINK [link]:  P1='nost' P2='its start was refused' P3='{obj nost}, {cod nost}'",
      "\nlib.krl: 1 procedure, 0 linked, 0 modules started"},
     2},
    {"statics entry lost from the library",
     {{"shop", shopdesc}},
     "shop.obj\r\n",
     [](bytes& b) { retype(b, "sta shop", "lst shop"); },
     "--link lib walk",
     {"\nNOSTA [interp, p_init]:  P1='shop'",
      "\nNOLINK [link]:  P1='walk' P2='its start was refused' P3='{obj shop}, {cod walk}'",
      "\nlib.krl: 1 procedure, 0 linked, 0 modules started"},
     2},
    {"damaged module header: the constant table past the module",
     {{"shop", shopdesc}},
     "shop.obj\r\n",
     [](bytes& b) { data(b, "obj", "shop")[0] = 0, data(b, "obj", "shop")[1] = 0x10; },
     "--link lib",
     {"\nBADOBJ [interp, p_init]:  P1='shop' P2='konst 4096 len {#obj shop}'",
      "\nNOLINK [link]:  P1='shop' P2='its start was refused' P3='{obj shop}, {cod shop}'",
      "\nBADOBJ [interp, p_init]:  P1='shop' P2='konst 4096 len {#obj shop}'",
      "\nNOLINK [link]:  P1='sum' P2='its start was refused' P3='{cod sum}'",
      "\nlib.krl: 3 procedures, 0 linked, 0 modules started"},
     2},
    {"code entry too short for its header",
     {{"tin", tinydesc}},
     "tin.obj\r\n",
     nullptr,
     "--link lib",
     {"\nbig         linked: {obj tin}, {cod big}; 1 module started",
      "\nSHORTCOD [interp, p_init]:  P1='tiny' P2='len 4 header 22'",
      "\nNOLINK [link]:  P1='tiny' P2='its start was refused' P3='{cod tiny}'",
      "\nlib.krl: 2 procedures, 1 linked, 1 module started"},
     2},
    {"procedure named on the command line is not in the library",
     {{"shop", shopdesc}},
     "shop.obj\r\n",
     nullptr,
     "--link lib walk nosuch",
     {"\nwalk        linked: {obj shop}, {cod walk}, {sta shop}; 1 module started",
      "\nNOLINK [link]:  P1='nosuch' P2='no cod entry of that name' P3='nothing loaded'",
      "\nlib.krl: 2 procedures, 1 linked, 1 module started"},
     2},
    {"module stored whole with an expression: its start is refused",
     {{"rex", exprdesc}},
     "",
     nullptr,
     "--link lib",
     {"\nBADOBJ [interp, p_init]:  P1='rex' P2='code",
      "\nNOLINK [link]:  P1='rex' P2='its start was refused' P3='{obj rex}, {cod rex}'",
      "\nlib.krl: 1 procedure, 0 linked, 0 modules started"},
     2},
    {"module stored whole without a procedure of its name",
     {{"bag", bagdesc}},
     "",
     nullptr,
     "--link lib",
     {"\nNOLINK [link]:  P1='bag' P2='its module has no code of that name' P3='{obj bag}, {cod bag}'",
      "\nlib.krl: 1 procedure, 0 linked, 0 modules started"},
     2},
};

struct LinkFails : testing::TestWithParam<failure> {};

TEST_P(LinkFails, EachProcedureSaysWhyAndTheExitCodeIsTwo) {
  const failure& f = GetParam();
  tempdir d;
  buildlib(d, f.mods, f.sca);
  if (f.damage) {
    bytes b = readfile(d / "lib.krl");
    f.damage(b);
    writefile(d / "lib.krl", b);
  }
  std::vector<dirline> dir = directory(readfile(d / "lib.krl"));
  auto before = snapshot(d);
  result2 r = runkrel2(d, f.args);
  EXPECT_EQ(r.rc, f.rc) << r.out;
  EXPECT_EQ(r.err, "");
  size_t at = 0;
  for (const char* said : f.said) {
    std::string s = said;
    std::smatch m;
    while (std::regex_search(s, m, std::regex("\\{(#?)([a-z]+) ([a-z$]+)\\}"))) {
      std::string n = std::to_string(entry(dir, m[2], m[3]).len);
      s.replace(size_t(m.position(0)), size_t(m.length(0)), m[1] == "#" ? n : bytesof(dir, m[2], m[3]));
    }
    size_t hit = r.out.find(s, at);
    EXPECT_NE(hit, std::string::npos) << "missing, or out of order: " << s << "\nin:" << r.out;
    if (hit != std::string::npos) at = hit + s.size();
  }
  EXPECT_EQ(snapshot(d), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkFails, testing::ValuesIn(failures), [](const auto& i) {
  std::string n = i.param.what;
  n = n.substr(0, n.find(':'));
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// two modules of one procedure each, about 5 KB and 3 KB
const char* const leftdesc = R"(
module left
seg LEFT 00*22 5A*5000 FF
sym L$M 1
sym LEFT 1 seg 1
)";
const char* const rightdesc = R"(
module right
seg RIGHT 00*22 5B*3000 FF
sym R$M 1
sym RIGHT 1 seg 1
)";

// What a link that the object space cannot hold does: the procedures
// linked before it are released to make room, and each still links; a
// procedure that no object space of that size can hold is said to be too
// large, with the bytes it needed and those that were free.
TEST(Link, AnObjectSpaceTooSmallForAllReleasesForRoomAndNamesWhatCannotFit) {
  tempdir d;
  buildlib(d, {{"left", leftdesc}, {"right", rightdesc}}, "left.obj\r\nright.obj\r\n");
  std::vector<dirline> dir = directory(readfile(d / "lib.krl"));
  struct row {
    const char* args;
    int rc;
    std::vector<std::string> said;
  };
  const std::string leftline = linkedline("left", bytesof(dir, "obj", "left") + ", " + bytesof(dir, "cod", "left")) +
                               "; 1 module started";
  const row rows[] = {
      // both fit at once in 16 KB: nothing is released
      {"--space 16 --link lib left right", 0,
       {"\n" + leftline,
        "\n" + linkedline("right", bytesof(dir, "obj", "right") + ", " + bytesof(dir, "cod", "right")) +
            "; 1 module started",
        "\nlib.krl: 2 procedures, 2 linked, 2 modules started, peak "}},
      // in 7 KB the working set cannot be loaded at once: left goes for right
      {"--space 7 --link lib left right", 0,
       {"\n" + leftline,
        "\n" + linkedline("right", bytesof(dir, "obj", "right") + ", " + bytesof(dir, "cod", "right")) +
            "; 1 module started; released for room: left",
        " of 7168 bytes of the object space"}},
      // and linked again, right goes for left
      {"--space 7 --link lib left right left", 0, {"; released for room: left\n", "; released for room: right\n"}},
      // in 4 KB left fits nowhere, right still links
      {"--space 4 --link lib left right", 2,
       {"\nMALLOC [mtbuf,loado]:  ERROR",
        "\nNOLINK [link]:  P1='left' P2='too large for the object space: ",
        "\nright       linked: ", "\nlib.krl: 2 procedures, 1 linked, 1 module started, peak "}},
  };
  for (const row& r : rows) {
    result2 got = runkrel2(d, r.args);
    EXPECT_EQ(got.rc, r.rc) << r.args << got.out;
    // whatever the object space holds, --verify checks every checksum
    result2 v = runkrel2(d, std::string(r.args).replace(std::string(r.args).find("--link lib"), std::string::npos,
                                                          "--verify lib"));
    EXPECT_EQ(v.rc, r.rc) << r.args << v.out;
    EXPECT_NE(v.out.find(" 2 checksums checked, "), std::string::npos) << r.args << v.out;
    EXPECT_EQ(v.out.find("NOCHECK"), std::string::npos) << r.args << v.out;
    EXPECT_EQ(v.out.find("NOLINK [verify]:  P1='left' P2='too large for the object space: ") != std::string::npos,
              r.rc != 0)
        << r.args << v.out;
    size_t at = 0;
    for (const std::string& s : r.said) {
      size_t hit = got.out.find(s, at);
      EXPECT_NE(hit, std::string::npos) << r.args << ": missing, or out of order: " << s << "\nin:" << got.out;
      if (hit != std::string::npos) at = hit + s.size();
    }
    // a link that needed room says so once; one that fitted says nothing
    EXPECT_EQ(got.out.find("MALLOC") != std::string::npos, r.rc != 0) << r.args << got.out;
  }
  // the bytes: left's module and code did not fit in what was free
  result2 got = runkrel2(d, "--space 4 --link lib left");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got.out, m, std::regex("too large for the object space: ([0-9]+) bytes needed, "
                                                       "([0-9]+) free'")))
      << got.out;
  long need = std::stol(m[1]), free = std::stol(m[2]);
  EXPECT_GE(need, long(entry(dir, "cod", "left").len));
  EXPECT_GT(need, free);
  EXPECT_LE(free, 4096);
  EXPECT_GT(free, 4096 - 64);
}

// --verify's links meet the object space as --link's do, whatever its
// module checks loaded and gave back before: each procedure that does not
// fit says the same bytes needed and free in both.
TEST(Link, VerifySaysOfEachLinkWhatLinkSays) {
  tempdir d;
  const char* desc = R"(
module NAME
seg PNAME 00*22 5A*4400 FF
seg STATICS 00*22 31 32 FF
sym MAIN 1
sym PNAME 1 seg 1
sym STATICS$ 2 seg 2
)";
  auto named = [&](const std::string& m, const std::string& proc) {
    return std::regex_replace(std::regex_replace(desc, std::regex("PNAME"), proc), std::regex("NAME"), m);
  };
  const std::string a = named("a", "PA"), b = named("b", "PB");
  buildlib(d, {{"a", a.c_str()}, {"b", b.c_str()}}, "a.obj\r\nb.obj\r\n");
  auto nolinks = [&](const char* args, const char* tag) {
    std::string out = runkrel2(d, args).out, lines;
    for (size_t at = out.find("\nNOLINK "); at != std::string::npos; at = out.find("\nNOLINK ", at + 1))
      lines += out.substr(at, out.find('\n', at + 1) - at);
    return std::regex_replace(lines, std::regex(tag), "[X]");
  };
  for (const char* space : {"2", "3", "6"}) {
    std::string link = nolinks((std::string("--space ") + space + " --link lib").c_str(), "\\[link\\]");
    std::string verify = nolinks((std::string("--space ") + space + " --verify lib").c_str(), "\\[verify\\]");
    EXPECT_EQ(verify, link) << space;
    if (std::string(space) == "2") {
      EXPECT_NE(link.find("P1='pa' P2='too large for the object space: "), std::string::npos) << link;
    }
  }
}

// When the check's second session cannot have the library, --verify checks
// in its own session, module checks first, and says what it says beside:
// a module whose header is damaged, so that both passes find problems.
TEST(Link, AVerifyWithoutItsSecondSessionSaysWhatItSaysWithIt) {
  tempdir d;
  buildlib(d, {{"shop", shopdesc}}, "shop.obj\r\n");
  bytes b = readfile(d / "lib.krl");
  data(b, "obj", "shop")[0] = 0, data(b, "obj", "shop")[1] = 0x10;
  writefile(d / "lib.krl", b);
  result2 beside = runkrel2(d, "--verify lib"), alone = runkrel2(d, "--verify lib", "KREL_TEST_FAIL=second");
  EXPECT_EQ(beside.rc, 2);
  EXPECT_NE(beside.out.find("\nNOLINK [verify]:  P1='shop' P2='its start was refused'"), std::string::npos) << beside.out;
  EXPECT_NE(beside.out.find("\nBADMODULE [verify]:  P1='shop'"), std::string::npos) << beside.out;
  EXPECT_EQ(alone.rc, beside.rc);
  EXPECT_EQ(alone.out, beside.out);
  EXPECT_EQ(alone.err, beside.err);
}

TEST(Link, LibraryThatCannotBeReadOrNoNameIsExitOne) {
  tempdir d;
  result2 r = runkrel2(d, "--link nolib");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("\nFREOPEN [loadnam]:  P1='nolib.krl'"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "\nkrel: nolib.krl cannot be read\n");
  writefile(d / "bad.krl", std::string(26, '\x07'));
  r = runkrel2(d, "--link bad");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("\nBADLIB [readhead]:  ERROR"), std::string::npos) << r.out;
  r = runkrel2(d, "--link");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "krel: usage: krel --link NAME [PROC...]\n");
  EXPECT_EQ(fs::directory_iterator(d.path)->path().filename(), "bad.krl");
}

// A stray access during the check is not made: it comes back to the check
// as a fault of the library, named after the procedure being linked.
struct LinkFault : fresh {};

TEST_F(LinkFault, StrayWriteIsReportedAndNotMade) {
  ASSERT_TRUE(krel::linkprepare());
  ASSERT_EQ(krel::c_main(100, "[dev]"), 1);
  krel::dos::farptr b = krel::omalloc(8);
  ASSERT_NE(b, 0u);
  uint16_t was;
  {
    krel::dos::rawaccess raw;
    was = krel::dos::rd16(krel::dos::fpadd(b, 7));
  }
  capture out;
  bool sound = krel::linkguard(
      "walk", [](void* p) { krel::dos::wr16(krel::dos::fpadd(*static_cast<krel::dos::farptr*>(p), 7), 0x5555); },
      &b);
  std::string text = out.text();
  EXPECT_FALSE(sound);
  EXPECT_TRUE(std::regex_search(text, std::regex("^\nMEMFAULT \\[link\\]:  P1='walk' P2='0x[0-9A-F]{5} in omalloc "
                                                 "block 0x[0-9A-F]{5}\\+8, 2 bytes' P3='nearest live omalloc block")))
      << text;
  {
    krel::dos::rawaccess raw;
    EXPECT_EQ(krel::dos::rd16(krel::dos::fpadd(b, 7)), was);  // the write was never made
  }

  // once an access is refused nothing more is touched or said until the
  // guard has reported it: the fault is the first thing the check says
  capture later;
  EXPECT_FALSE(krel::linkguard(
      "later", [](void* p) {
        krel::dos::farptr q = *static_cast<krel::dos::farptr*>(p);
        EXPECT_EQ(krel::dos::rd8(krel::dos::mkfp(0xFFFF, 0x0010)), 0);  // outside the memory
        krel::dos::wr8(q, 0x77);
        krel::msg0("LOAD", "[test]");
      }, &b));
  std::string said = later.text();
  EXPECT_TRUE(std::regex_match(said, std::regex("\nMEMFAULT \\[link\\]:  P1='later' P2='linear 0x100000 "
                                                         "outside 1 MiB, 1 bytes' P3='no memory there; [^']*'")))
      << said;
  EXPECT_NE(krel::dos::rd8(b), 0x77);
  EXPECT_FALSE(krel::dos::faulted());

  // a sound step goes through and says nothing
  capture again;
  EXPECT_TRUE(krel::linkguard(
      "sum", [](void* p) { krel::dos::wr8(*static_cast<krel::dos::farptr*>(p), 1); }, &b));
  EXPECT_EQ(again.text(), "");
}

}  // namespace

namespace {

// A build without the test build's stop goes on after a fault that no guard
// takes, with the memory refusing everything; the driver fails the run.
TEST_F(LinkFault, ARunThatMetAFaultFailsWhateverItDid) {
  char a0[] = "krel", a1[] = "--version";
  char* argv[] = {a0, a1, nullptr};
  {
    capture out;
    EXPECT_EQ(krel::krelrun(2, argv), 0);
    out.text();
  }
  krel::dos::faultguard guard;  // keeps the test build from stopping
  EXPECT_EQ(krel::dos::rd8(krel::dos::mkfp(0xFFFF, 0x0010)), 0);
  ASSERT_TRUE(krel::dos::faulted());
  capture out;
  EXPECT_EQ(krel::krelrun(2, argv), 1);
  EXPECT_NE(out.text().find("krel 2.2"), std::string::npos);
}

// A run of the command has a session of its own: a fault that another
// session has not taken (the memory refusing everything there) is not the
// run's.
TEST_F(LinkFault, ARunIsNotFailedByAnotherSessionsFault) {
  char a0[] = "krel", a1[] = "--version";
  char* argv[] = {a0, a1, nullptr};
  krel::dos::faultguard guard;  // keeps the test build from stopping
  EXPECT_EQ(krel::dos::rd8(krel::dos::mkfp(0xFFFF, 0x0010)), 0);
  ASSERT_TRUE(krel::dos::faulted());
  capture out;
  EXPECT_EQ(krel::krelmain(2, argv), 0);
  EXPECT_NE(out.text().find("krel 2.2"), std::string::npos);
  EXPECT_TRUE(krel::dos::faulted());
}

}  // namespace
