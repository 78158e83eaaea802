// The options that look inside a library, end to end, on libraries that
// the librarian itself builds from mkobj modules.
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common.h"
#include "mkobj/mkobj.h"
#include "modules.h"

namespace {

using namespace krtest;

// a procedure and an expression; outside the scan list, so stored whole
const char* const repdesc = R"(
module rep
seg REP 40*6
expr 41 42 43
sym REP$M 1
sym REP 1 seg 1
sym $1 1 expr
)";

// rep again with a code header at the front of each block a start fills
const char* const linkrepdesc = R"(
module rep
seg REP 00*22 40*6
expr 00*22 41 42 43
sym REP$M 1
sym REP 1 seg 1
sym $1 1 expr
)";

using outputs = result2;

// krel in dir with stdout and stderr apart; leaves no file behind
outputs run(const tempdir& d, const std::string& args) { return runkrel2(d, args); }

// A line break at the very end of the text adds no empty last line, and an empty text gives no
// lines. The carriage return is dropped, so directory lines, which end in CRLF, and the command's
// own output can be compared field by field.
std::vector<std::string> textlines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// a library file taken apart: header, data area, directory lines as fields, list area
struct libfile {
  // The data area starts right after the 26-byte header, so an entry whose directory line gives
  // file offset 126 begins at data[100]. Whoever indexes data has to take off those 26 bytes
  // first.
  bytes head, data, list;
  // Fields of a line by index: 0 type, 1 name, 2 object, 3 offset, 4 length, 5 s, 6 symidx, 7
  // date, 8 time. They stay text, so a test can put in a value that does not fit the file.
  std::vector<std::vector<std::string>> dir;
};

// Cuts the file at the two offsets its header holds, the directory's at byte 4 and the list area's
// at byte 10. Nothing is checked here: the bytes must be a library whose offsets are in order and
// inside the file.
libfile parse(const bytes& b) {
  libfile l;
  uint32_t pobj = le32(b, 4), plst = le32(b, 10);
  l.head.assign(b.begin(), b.begin() + 26);
  l.data.assign(b.begin() + 26, b.begin() + pobj);
  for (auto& line : textlines(std::string(b.begin() + pobj, b.begin() + plst))) l.dir.push_back(words(line));
  l.list.assign(b.begin() + plst, b.end());
  return l;
}

// the file again, with the header's counts and offsets made to fit
bytes rebuild(const libfile& l) {
  // Starting from the old header keeps the bytes that are not worked out anew here, the version
  // byte among them. The offset fields of the directory lines are written as they stand, so data
  // may be appended without touching them, but taking data out would leave later entries pointing
  // wrong.
  bytes b = l.head;
  std::string dir;
  for (auto& f : l.dir) {
    for (size_t k = 0; k < f.size(); k++) dir += (k ? " " : "") + f[k];
    dir += "\r\n";
  }
  uint32_t pobj = uint32_t(26 + l.data.size()), plst = uint32_t(pobj + dir.size());
  // Header numbers are stored low byte first: two bytes for the count of lines and for the list
  // area's length, four for each offset. A directory at 300, which is 0x12C, is stored as 2C 01 00
  // 00.
  b[2] = uint8_t(l.dir.size());
  b[3] = uint8_t(l.dir.size() >> 8);
  for (int k = 0; k < 4; k++) b[4 + k] = uint8_t(pobj >> (8 * k)), b[10 + k] = uint8_t(plst >> (8 * k));
  b[8] = uint8_t(l.list.size());
  b[9] = uint8_t(l.list.size() >> 8);
  b.insert(b.end(), l.data.begin(), l.data.end());
  b.insert(b.end(), dir.begin(), dir.end());
  b.insert(b.end(), l.list.begin(), l.list.end());
  return b;
}

// Gives the first matching line itself and not a copy, so that a test damages the library by
// assigning to a field. The reference does not outlive a push_back or an erase on the directory.
std::vector<std::string>& line(libfile& l, const std::string& type, const std::string& name) {
  for (auto& f : l.dir)
    if (f[0] == type && f[1] == name) return f;
  // A misspelt entry ends the test here instead of letting it run on an undamaged library.
  throw std::runtime_error("no line " + type + " " + name);
}

// the data of every entry, by type and name
std::map<std::string, bytes> entrydata(const bytes& b) {
  // For libraries whose entries lie inside the data area; offsets and lengths are used without a
  // check. Of two entries with the same type and name the later one stays in the map.
  libfile l = parse(b);
  std::map<std::string, bytes> m;
  for (auto& f : l.dir) {
    size_t at = std::stoul(f[3]) - 26, n = std::stoul(f[4]);
    m[f[0] + " " + f[1]] = bytes(l.data.begin() + long(at), l.data.begin() + long(at + n));
  }
  return m;
}

// Keyed by file name, so two snapshots compare equal whatever order the directory is read in.
// Every item is read as a file, hence the directory must hold no subdirectories.
std::map<std::string, bytes> snapshot(const tempdir& d) {
  std::map<std::string, bytes> m;
  for (auto& e : fs::directory_iterator(d.path)) m[e.path().filename().string()] = readfile(e.path().string());
  return m;
}

// lib.krl built by a run: prog scanned, rep written whole, a list area
class Look : public testing::Test {
 protected:
  tempdir d;
  // Runs before each test, and the JSON test calls it a second time to get this library back after
  // linking() has replaced it.
  void SetUp() override { build(progdesc, repdesc); }
  // the same library of modules that link: what --verify passes
  void linking() { build(linkprogdesc, linkrepdesc); }
  void build(const char* prog, const char* rep) {
    // A library left from an earlier build would be taken as the existing one and updated; without
    // it the run starts from nothing.
    fs::remove(d / "lib.krl");
    mkobj::write(prog, d / "prog.obj");
    mkobj::write(rep, d / "rep.obj");
    writefile(d / "lib.krp", "prog rep\r\n");
    // Only prog is on the scan list, so its procedures and statics get entries of their own, while
    // rep's blocks stay together in one cod entry. That makes six entries: obj, two cod and sta
    // for prog, obj and cod for rep.
    writefile(d / "lib.sca", "prog.obj\r\n");
    // These seven bytes, five letters and CRLF, become the list area that --list reports as 7
    // bytes.
    writefile(d / "lib.app", "notes\r\n");
    ASSERT_EQ(run(d, "lib").rc, 0);
    // A run leaves its result in lib.tmp; the options look for lib.krl.
    fs::rename(d / "lib.tmp", d / "lib.krl");
    // The run's lists and reports go away, but prog.obj and rep.obj stay in the directory, so
    // tests that care about stray files compare snapshots instead of expecting the library alone.
    for (const char* ext : {"nam", "lst", "krp", "sca", "app"}) fs::remove(d / (std::string("lib.") + ext));
  }
  bytes lib() { return readfile(d / "lib.krl"); }
};

TEST_F(Look, ListShowsTheDirectoryInFileOrder) {
  outputs r = run(d, "--list lib");
  EXPECT_EQ(r.rc, 0) << r.err;
  std::vector<std::string> rows = textlines(r.out);
  libfile l = parse(lib());
  // One row for the column headings, one for each directory line, one for the summary.
  ASSERT_EQ(rows.size(), l.dir.size() + 2) << r.out;
  EXPECT_EQ(words(rows[0]), (std::vector<std::string>{"type", "name", "object", "offset", "length", "s", "symidx",
                                                       "date", "time"}));
  // Compared field by field, so the column widths are free to change but the order of lines and
  // the text of each field are not.
  for (size_t k = 0; k < l.dir.size(); k++) EXPECT_EQ(words(rows[k + 1]), l.dir[k]) << rows[k + 1];
  char sum[128];
  std::snprintf(sum, sizeof sum, "%zu entries, 2 modules, %zu bytes of data, 7 bytes of list area", l.dir.size(),
                l.data.size());
  EXPECT_EQ(rows.back(), sum);
  EXPECT_EQ(r.err, "");
}

TEST_F(Look, ProcsFollowTheModulesDescription) {
  struct block {
    const char *name, *kind;
    int symtype, symidx, len;
    const char* entry;
  };
  // The expected table is written by hand from the module descriptions and not read from the
  // library, so a mistake shared by the librarian and the lister would still show.
  struct mod {
    const char* name;
    int symbols, consts;
    std::vector<block> blocks;
    const char* main;  // the line of its main code entry, or null
  };
  // Symbol indexes count from 0 and include the module's own symbol, which is why rep's REP is 1
  // and its expression 2. Rep is asked for in capitals to show that case does not matter in the
  // name.
  const mod mods[] = {
      {"prog", 5, 1,
       {{"PROG", "proc/func", 1, 1, 30, "cod prog"},
        {"CALC", "proc/func", 1, 2, 12, "cod calc"},
        {"STATICS$", "statics", 2, 4, 8, "sta prog"}},
       nullptr},
      {"REP", 3, 0,
       {{"REP", "proc/func", 1, 1, 6, "none"}, {"$1", "expression", 1, 2, 3, "none"}},
       "main code: cod rep, 9 bytes from offset 64"},
  };
  for (const mod& m : mods) {
    outputs r = run(d, std::string("--procs lib ") + m.name);
    EXPECT_EQ(r.rc, 0) << r.err;
    std::vector<std::string> rows = textlines(r.out);
    // The first block follows a 16-byte header and 16 bytes for each symbol and constant. For prog
    // that is 16 + 16 * 6 = 112, and with blocks of 30, 12 and 8 bytes the module's length is 162.
    // For rep it is 16 + 16 * 3 = 64 and 73.
    int at = 16 + 16 * (m.symbols + m.consts), length = at;
    for (const block& b : m.blocks) length += b.len;
    // The module's heading and the column headings make the 2; a module stored whole has one more
    // row at the end, for its main code entry.
    ASSERT_EQ(rows.size(), m.blocks.size() + 2 + (m.main ? 1 : 0)) << r.out;
    char head[128];
    std::snprintf(head, sizeof head, "module %s: length %d, %d symbols, constants at %d, %zu code blocks",
                  m.name[0] == 'R' ? "rep" : m.name, length, m.symbols, 16 + 16 * m.symbols, m.blocks.size());
    EXPECT_EQ(rows[0], head);
    for (size_t k = 0; k < m.blocks.size(); k++) {
      const block& b = m.blocks[k];
      std::vector<std::string> want = {b.name, b.kind, std::to_string(b.symtype), std::to_string(b.symidx),
                                       std::to_string(at), std::to_string(b.len)};
      // An entry such as "cod prog" fills two columns and "none" only one, so the expected row is
      // built from the words.
      for (auto& w : words(b.entry)) want.push_back(w);
      EXPECT_EQ(words(rows[k + 2]), want) << rows[k + 2];
      // Blocks lie one after the other without gaps: in prog, PROG is at 112, CALC at 142 and
      // STATICS$ at 154.
      at += b.len;
    }
    if (m.main) {
      EXPECT_EQ(rows.back(), m.main);
    }
  }
  // An unknown module is reported on stderr only, so a script reading stdout gets nothing it could
  // take for a listing.
  outputs r = run(d, "--procs lib nope");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "\nNOOBJ [inspect,procs]:  P1='nope' P2='lib.krl'\n");
}

TEST_F(Look, VerifyPassesASoundLibraryAndNamesEachFault) {
  // --verify also links each procedure, and the fixture's blocks without code headers would be
  // refused there. Without this step even the sound library would have problems.
  linking();
  outputs r = run(d, "--verify lib");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "\nlib.krl: 6 entries, 2 modules, 2 checksums checked, 0 problems, 0 warnings\n");

  // One way to damage a parsed library, a piece of output that must then appear, and the exit
  // code, which is 2 unless a row says otherwise.
  struct fault {
    const char* what;
    std::function<void(libfile&)> make;
    const char* problem;
    int rc = 2;
  };
  // The numbers come from prog with its code headers: 112 bytes of tables, then blocks of 52, 34
  // and 30, together 228, with CALC at 164. Byte 5 of CALC is byte 169 of the module, the high
  // half of its word, so flipping 0x40 gives 0x4000. Cutting CALC from 34 to 8 bytes leaves 202
  // and a hole from 164 + 8 = 172.
  const fault faults[] = {
      {"flipped data byte",
       [](libfile& l) { l.data[std::stoul(line(l, "cod", "calc")[3]) - 26 + 5] ^= 0x40; },
       "\nCHKSUM [verify]:  P1='prog' P2='words xor to 0x4000, not 0'"},
      {"offset past the data",
       [](libfile& l) { line(l, "cod", "calc")[3] = std::to_string(26 + l.data.size() + 100); },
       "\nOUTSIDE [verify]:  P1='cod' P2='calc'"},
      {"orphan code entry",
       [](libfile& l) { std::erase_if(l.dir, [](auto& f) { return f[0] == "obj" && f[1] == "prog"; }); },
       "\nORPHAN [verify]:  P1='cod' P2='calc' P3='its module prog is not in the library'"},
      {"overlapping entries",
       [](libfile& l) { line(l, "cod", "calc")[3] = std::to_string(std::stoul(line(l, "cod", "prog")[3]) + 1); },
       "\nOVERLAP [verify]:  P1='cod prog' P2='cod calc'"},
      // a module without one of its blocks is not broken, but cannot be summed
      {"procedure entry missing",
       [](libfile& l) { std::erase_if(l.dir, [](auto& f) { return f[0] == "cod" && f[1] == "calc"; }); },
       "\nNOCHECK [verify]:  P1='prog' P2='no entry holds: CALC'\nlib.krl: 5 entries, 2 modules, 1 checksum checked, 0 problems, 0 warnings\n",
       0},
      // a second statics entry with data of its own: a warning, and one too many for the module
      {"duplicate entry",
       [](libfile& l) {
         // A copy, because its offset is changed below; through a reference the original line
         // would move as well and there would be two equal lines.
         auto f = line(l, "sta", "prog");
         bytes b(l.data.begin() + long(std::stoul(f[3]) - 26), l.data.begin() + long(std::stoul(f[3]) - 26 + 8));
         f[3] = std::to_string(26 + l.data.size());
         // Appending at the end of the data area leaves every offset already in the directory
         // right.
         l.data.insert(l.data.end(), b.begin(), b.end());
         l.dir.push_back(f);
       },
       "\nDUPLICATE [verify]:  P1='sta' P2='prog'"},
      // the buffer put together from its entries, with a hole in it
      {"procedure entry cut short",
       [](libfile& l) { line(l, "cod", "calc")[4] = "8"; },
       "\nPIECE [verify]:  P1='prog' P2='cod calc' P3='length 8, its block 34'"
       "\nLENGTH [verify]:  P1='prog' P2='length 228' P3='entries hold 202'"
       "\nNOCHECK [verify]:  P1='prog' P2='bytes from 172 of its buffer are in no entry'"},
  };
  const bytes sound = lib();
  for (const fault& f : faults) {
    // Each fault starts from the sound bytes again, so no row sees the damage of the one before.
    libfile l = parse(sound);
    f.make(l);
    writefile(d / "lib.krl", rebuild(l));
    r = run(d, "--verify lib");
    EXPECT_EQ(r.rc, f.rc) << f.what << r.out;
    EXPECT_NE(r.out.find(f.problem), std::string::npos) << f.what << r.out;
    // The space before the 0 keeps a count such as "10 problems" from matching. Rows with exit
    // code 0 are left out, as their text does say 0 problems.
    if (f.rc) {
      EXPECT_EQ(r.out.find(" 0 problems"), std::string::npos) << f.what << r.out;
    }
  }
}

TEST_F(Look, UnreadableLibrariesAreRefusedAsARunRefusesThem) {
  const bytes sound = lib();
  libfile l = parse(sound);
  // The header still gives the full directory, but the file ends 20 bytes into it.
  bytes truncated(sound.begin(), sound.begin() + long(le32(sound, 4) + 20));  // inside the directory
  bytes version = sound;
  version[0] = 20;
  for (const bytes& bad : {truncated, version}) {
    writefile(d / "lib.krl", bad);
    outputs plain = run(d, "lib");
    ASSERT_EQ(plain.rc, 1);
    // What a plain run says after its banner is the yardstick; 16 is the length of "portable
    // edition". The options print no banner, so their output has to equal this rest.
    std::string said = plain.out.substr(plain.out.find("portable edition") + 16);
    // With an empty yardstick an option that refused silently would pass the comparison below.
    ASSERT_NE(said, "");
    for (const char* opt : {"--list lib", "--procs lib prog", "--extract lib prog", "--verify lib"}) {
      outputs r = run(d, opt);
      EXPECT_EQ(r.rc, 1) << opt;
      // --verify says the same and then adds one line of its own.
      std::string want = said + (std::string(opt) == "--verify lib" ? "\nlib.krl cannot be read\n" : "");
      EXPECT_EQ(r.out, want) << opt;
    }
    // --extract is among the options tried, and a refusal must not leave a file begun.
    EXPECT_FALSE(fs::exists(d / "prog.krl"));
  }
}

TEST_F(Look, ExtractGivesALibraryOfItsOwnThatARunAccepts) {
  linking();
  const bytes whole = lib();
  auto original = entrydata(whole);
  // Each case gives the arguments, the name of the library made and the module expected in it.
  // Without a second name the module's own is used; "rep one" puts rep into one.krl.
  for (auto [args, out, module] : {std::tuple{"prog", "prog", "prog"}, {"rep one", "one", "rep"}}) {
    outputs r = run(d, std::string("--extract lib ") + args);
    EXPECT_EQ(r.rc, 0) << r.err;
    std::string file = std::string(out) + ".krl";
    bytes x = readfile(d / file);
    libfile lx = parse(x), lw = parse(whole);
    // the module's lines in the order of the library, offsets apart
    std::vector<std::vector<std::string>> want;
    // Taken by value, since the offset field is erased from the expected lines further down. Field
    // 2 is the module an entry belongs to, so cod calc is picked for prog.
    for (auto f : lw.dir)
      if (f[2] == module) want.push_back(f);
    ASSERT_EQ(lx.dir.size(), want.size()) << r.out;
    for (size_t k = 0; k < want.size(); k++) {
      auto got = lx.dir[k];
      // The entries lie elsewhere in the smaller file, so the offset is dropped on both sides
      // before comparing. That the new offsets are right is shown by the data found through them.
      got.erase(got.begin() + 3);
      want[k].erase(want[k].begin() + 3);
      EXPECT_EQ(got, want[k]);
      std::string key = lx.dir[k][0] + " " + lx.dir[k][1];
      EXPECT_EQ(entrydata(x)[key], original[key]) << key;
    }
    EXPECT_EQ(run(d, std::string("--verify ") + out).rc, 0);
    // a run takes it as its existing library and keeps every entry
    writefile(d / (std::string(out) + ".krp"), "");
    // With an empty list of modules nothing is replaced, so whatever the run writes to its .tmp
    // file must have come from the extract.
    outputs kept = run(d, out);
    EXPECT_EQ(kept.rc, 0) << kept.out;
    EXPECT_NE(kept.out.find(std::string("updating - ") + file), std::string::npos) << kept.out;
    auto again = entrydata(readfile(d / (std::string(out) + ".tmp")));
    EXPECT_EQ(again, entrydata(x));
  }
  // prog.krl is still there from the first case; a second extract has to refuse and leave its
  // bytes alone.
  bytes before = readfile(d / "prog.krl");
  outputs r = run(d, "--extract lib prog");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "\nEXISTS [inspect,extract]:  P1='prog.krl'\n");
  EXPECT_EQ(readfile(d / "prog.krl"), before);
  // an entry that cannot be loaded leaves no extract behind
  libfile l = parse(whole);
  // Only the directory line is wrong, 100 bytes past the size of the whole file, so the library
  // still opens and the failure comes when calc's data is loaded, with the extract already under
  // way.
  line(l, "cod", "calc")[3] = std::to_string(whole.size() + 100);
  writefile(d / "lib.krl", rebuild(l));
  // The new name two is needed: as prog.krl exists, a plain extract would stop at EXISTS and never
  // reach the damaged entry.
  r = run(d, "--extract lib prog two");
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("\nSHORTLIB [mtbuf,loado]:  P1='cod' P2='calc'"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "\nNOTWRITTEN [inspect,extract]:  P1='two.krl'\n");
  EXPECT_FALSE(fs::exists(d / "two.krl"));
}

TEST_F(Look, NoOptionWritesAnyOtherFileOrChangesTheLibrary) {
  for (auto [args, made] : {std::pair{"--list lib", ""}, {"--procs lib prog", ""}, {"--procs lib rep", ""},
                            {"--verify lib", ""}, {"--procs lib none", ""}, {"--extract lib rep", "rep.krl"},
                            {"--extract lib prog out", "out.krl"}}) {
    // Taken anew for each command, because the extracts of earlier rows stay in the directory.
    auto before = snapshot(d);
    run(d, args);
    auto after = snapshot(d);
    if (*made) {
      // Erasing the expected file checks that it was made, and takes it out so that the rest must
      // equal the earlier snapshot.
      EXPECT_EQ(after.erase(made), 1u) << args;
    }
    EXPECT_EQ(after, before) << args;
  }
}

// --json: one document on stdout, parsed and held against the library file
TEST_F(Look, JsonListingsAreOneDocumentThatMatchesTheLibrary) {
  using nlohmann::json;
  // --verify passes only a library whose procedures link; the others look
  // at the fixture's, whose blocks are too short for a start
  linking();
  // Both libraries are built under the same name in the same directory, so the first is kept in
  // memory before SetUp replaces it.
  const bytes linkable = lib();
  SetUp();
  const bytes sound = lib();
  const libfile l = parse(sound);
  // the directory line of an entry, by "type name"
  auto dirline = [&](const std::string& type, const std::string& name) {
    for (auto& f : l.dir)
      if (f[0] == type && f[1] == name) return f;
    ADD_FAILURE() << "no line " << type << " " << name;
    // ADD_FAILURE does not stop the test, so the callers get nine fields that can still be indexed
    // and turned into numbers.
    return std::vector<std::string>(9, "0");
  };
  auto lenof = [&](const json& e) { return std::stol(dirline(e["type"], e["name"])[4]); };
  // Damage is applied to a parsed copy. An assertion that fails inside check leaves only that
  // check; the loop goes on with the next row.
  struct row {
    const char* args;
    int rc;
    std::function<void(libfile&)> damage;  // of the library before the run, if any
    std::function<void(const json&)> check;
  };
  const row rows[] = {
      {"--json --list lib", 0, nullptr,
       [&](const json& j) {
         ASSERT_EQ(j["entries"].size(), l.dir.size());
         const char* const keys[] = {"type", "name", "object", "offset", "length", "s", "symidx", "date", "time"};
         for (size_t k = 0; k < l.dir.size(); k++)
           for (size_t f = 0; f < 9; f++) {
             // Number fields are JSON numbers and the directory holds text, so numbers are turned
             // back into text before comparing.
             const json& v = j["entries"][k][keys[f]];
             EXPECT_EQ(v.is_string() ? v.get<std::string>() : std::to_string(v.get<long>()), l.dir[k][f])
                 << k << " " << keys[f];
           }
         // Compared as a whole object, so a member added to the summary fails here too.
         EXPECT_EQ(j["summary"], json({{"entries", l.dir.size()}, {"modules", 2}, {"data", l.data.size()},
                                       {"listarea", l.list.size()}}));
       }},
      {"--json --procs lib prog", 0, nullptr,
       [&](const json& j) {
         EXPECT_EQ(j["module"]["name"], "prog");
         std::vector<std::string> got;
         for (const json& p : j["procedures"]) {
           got.push_back(p["name"].get<std::string>() + " " + p["entry"]["type"].get<std::string>() + " " +
                         p["entry"]["name"].get<std::string>());
           // the block the module's table gives it is the entry's data
           EXPECT_EQ(p["length"].get<long>(), lenof(p["entry"])) << p;
           // The index in the module's own symbol table must agree with the one the directory line
           // carries in field 6.
           EXPECT_EQ(std::to_string(p["symidx"].get<long>()), dirline(p["entry"]["type"], p["entry"]["name"])[6]);
         }
         EXPECT_EQ(got, (std::vector<std::string>{"PROG cod prog", "CALC cod calc", "STATICS$ sta prog"}));
         // prog is split into entries by block, so there is no single main code entry to name.
         EXPECT_TRUE(j["main"].is_null());
       }},
      {"--json --procs lib rep", 0, nullptr,
       [&](const json& j) {
         EXPECT_EQ(j["module"]["blocks"], 2);
         for (const json& p : j["procedures"]) EXPECT_TRUE(p["entry"].is_null()) << p;
         EXPECT_EQ(j["main"]["length"].get<long>(), lenof(j["main"]));
         // The main code starts where the part stored as obj ends, so its offset equals the length
         // of that entry, 64 for rep.
         EXPECT_EQ(j["main"]["offset"].get<long>(), std::stol(dirline("obj", "rep")[4]));
       }},
      {"--json --verify lib", 0, nullptr,
       [&](const json& j) {
         EXPECT_TRUE(j["sound"]);
         EXPECT_EQ(j["entries"].get<size_t>(), l.dir.size());
         EXPECT_EQ(j["checked"], 2);
         // The size is given in KB on the command line and in bytes in the document: 100 * 1024 by
         // default, 409600 for --space 400.
         EXPECT_EQ(j["space"], 102400);
         EXPECT_TRUE(j["problems"].empty() && j["warnings"].empty() && j["messages"].empty()) << j;
       }},
      // the object space of the check is the one asked for
      {"--space 400 --json --verify lib", 0, nullptr, [&](const json& j) { EXPECT_EQ(j["space"], 409600); }},
      {"--json --space 3 --link ok ok", 0, nullptr,
       [&](const json& j) {
         EXPECT_EQ(j["summary"]["space"], 3072);
         EXPECT_TRUE(j["procedures"][0]["released"].empty());
       }},
      {"--json --verify lib", 2,
       [](libfile& b) {
         // Moves calc to one byte after the start of prog's code, so that the two entries share
         // bytes.
         line(b, "cod", "calc")[3] = std::to_string(std::stoul(line(b, "cod", "prog")[3]) + 1);
       },
       [&](const json& j) {
         EXPECT_FALSE(j["sound"]);
         std::vector<std::string> got;
         for (const json& p : j["problems"]) {
           got.push_back(p["code"].get<std::string>() + "|" + p["entry"].get<std::string>());
           EXPECT_FALSE(p["detail"].get<std::string>().empty()) << p;
         }
         // Exactly one problem is expected, with both entries in its one field; a follow-up report
         // on the same damage would fail the row.
         EXPECT_EQ(got, (std::vector<std::string>{"OVERLAP|cod prog cod calc"})) << j;
       }},
      // a module without one of its blocks: sound, its checksum unchecked
      {"--json --verify lib", 0,
       [](libfile& b) { std::erase_if(b.dir, [](auto& f) { return f[0] == "cod" && f[1] == "calc"; }); },
       [&](const json& j) {
         EXPECT_TRUE(j["sound"]);
         // rep is whole and still counted; only prog, missing the bytes of CALC, cannot be summed.
         EXPECT_EQ(j["checked"], 1);
         ASSERT_EQ(j["unchecked"].size(), 1u) << j;
         EXPECT_EQ(j["unchecked"][0]["code"], "NOCHECK");
         EXPECT_EQ(j["unchecked"][0]["entry"], "prog");
         EXPECT_EQ(j["unchecked"][0]["detail"], "no entry holds: CALC");
       }},
      // prog's blocks are too short for a code header: the start is refused,
      // and the run-time side's message is in the document, not around it
      {"--json --link lib prog", 2, nullptr,
       [&](const json& j) {
         ASSERT_EQ(j["procedures"].size(), 1u);
         const json& p = j["procedures"][0];
         EXPECT_FALSE(p["linked"]);
         EXPECT_EQ(p["reason"], "its start was refused");
         std::vector<std::string> loaded;
         for (const json& e : p["loaded"]) {
           loaded.push_back(e["type"].get<std::string>() + " " + e["name"].get<std::string>());
           EXPECT_EQ(e["length"].get<long>(), lenof(e)) << e;
         }
         // A refused start still lists what had been loaded by then, in loading order: module,
         // code, statics.
         EXPECT_EQ(loaded, (std::vector<std::string>{"obj prog", "cod prog", "sta prog"}));
         ASSERT_EQ(j["messages"].size(), 1u) << j;
         EXPECT_EQ(j["messages"][0]["code"], "SHORTCOD");
       }},
      {"--json --link ok ok nope", 2, nullptr,
       [&](const json& j) {
         ASSERT_EQ(j["library"], "ok.krl");
         ASSERT_EQ(j["procedures"].size(), 2u);
         const json& p = j["procedures"][0];
         EXPECT_EQ(p["name"], "ok");
         EXPECT_TRUE(p["linked"]) << p;
         EXPECT_TRUE(p["reason"].is_null());
         EXPECT_EQ(p["started"], 1);
         std::vector<std::string> loaded;
         for (const json& e : p["loaded"]) loaded.push_back(e["type"].get<std::string>() + " " + e["name"].get<std::string>());
         EXPECT_EQ(loaded, (std::vector<std::string>{"obj ok", "cod ok", "sta ok"}));
         EXPECT_FALSE(j["procedures"][1]["linked"]);
         EXPECT_EQ(j["procedures"][1]["reason"], "no cod entry of that name");
         // A name with no cod entry keeps its place in the list, with nothing loaded for it, and
         // does not stop the names beside it.
         EXPECT_TRUE(j["procedures"][1]["loaded"].empty());
         EXPECT_EQ(j["summary"]["procedures"], 2);
         EXPECT_EQ(j["summary"]["linked"], 1);
         EXPECT_EQ(j["summary"]["started"], 1);
         EXPECT_TRUE(j["messages"].empty()) << j;
       }},
      // names are bytes: UTF-8 comes out as its characters, a byte that is
      // no UTF-8 as \xHH, and the document stays UTF-8
      {"--json --list lib", 0, [](libfile& b) { line(b, "cod", "calc")[1] = "c\xC3\xA4lc\xE4"; },
       [&](const json& j) {
         std::vector<std::string> names;
         for (const json& e : j["entries"]) names.push_back(e["name"]);
         // C3 A4 is a complete UTF-8 character and stays; the lone E4 at the end is not, and comes
         // out as the four characters \xE4.
         EXPECT_NE(std::find(names.begin(), names.end(), "c\xC3\xA4lc\\xE4"), names.end()) << j;
       }},
      {"--json --list none", 1, nullptr,
       [&](const json& j) {
         EXPECT_FALSE(j["readable"]);
         ASSERT_EQ(j["messages"].size(), 1u);
         EXPECT_EQ(j["messages"][0]["code"], "FREOPEN");
         EXPECT_EQ(j["messages"][0]["detail"], "none.krl");
       }},
  };
  // a module whose blocks hold code headers: it links
  mkobj::write("module ok\nseg OK 00*22 01 FF\nseg STA 00*22 41 FF\nsym OK$M 1\nsym OK 1 seg 1\n"
               "sym STATICS$ 2 seg 2\n",
               d / "ok.obj");
  writefile(d / "ok.krp", "ok\r\n");
  ASSERT_EQ(run(d, "ok").rc, 0);
  // ok.krl stays beside lib.krl for all rows, since the loop below rewrites lib.krl only.
  fs::rename(d / "ok.tmp", d / "ok.krl");
  for (const row& r : rows) {
    bool verify = std::string(r.args).find("--verify") != std::string::npos;
    // Rows for --verify start from the library that links, the others from the fixture's. Both
    // have the same six entries, so the checks can count against l in either case.
    libfile b = verify ? parse(linkable) : l;
    if (r.damage) r.damage(b);
    writefile(d / "lib.krl", r.damage ? rebuild(b) : verify ? linkable : sound);
    outputs o = run(d, r.args);
    EXPECT_EQ(o.rc, r.rc) << r.args << "\n" << o.out;
    // Holds for the failing rows as well: with --json, what went wrong is told in the document and
    // by the exit code.
    EXPECT_EQ(o.err, "") << r.args;
    // exactly one document, nothing around it but its line feed
    ASSERT_TRUE(!o.out.empty() && o.out.back() == '\n') << r.args << o.out;
    // The false turns exceptions off, so bad JSON gives a discarded value and the output can be
    // shown. Text after the document counts as a parse error too, which catches stray messages.
    json j = json::parse(o.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.args << "\n" << o.out;
    // The rows on ok and none are skipped here, as they name another library; their own checks
    // look at it.
    if (std::string(r.args).find(" lib") != std::string::npos) {
      EXPECT_EQ(j["library"], "lib.krl") << r.args;
      EXPECT_TRUE(j["readable"]) << r.args;
    }
    r.check(j);
  }
  // a library named in UTF-8 is named so in the document
  const fs::path named = d.path / fs::path(u8"lib\u00e4.krl");
  writefile(named, sound);
  outputs o = run(d, "--json --list lib\xC3\xA4");
  EXPECT_EQ(o.rc, 0) << o.out << o.err;
  json j = json::parse(o.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << o.out;
  EXPECT_EQ(j["library"], "lib\xC3\xA4.krl");
  EXPECT_EQ(j["entries"].size(), l.dir.size());
}

}  // namespace
