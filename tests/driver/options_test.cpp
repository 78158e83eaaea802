// The leading options end to end: what each says, where, and with which
// exit code, and which files a run leaves.
#include <chrono>
#include <regex>
#include <thread>

#include "common.h"
#include "driver/commit.h"
#include "libfixture.h"
#include "mkobj/mkobj.h"
#include "linklib.h"
#include "modules.h"
#include "texts.h"

namespace {

using namespace krtest;

// The library a run makes from this module does not pass --verify, so a Commit test that expects
// the new library installed must use linkprogdesc instead.
const char* const progdesc = R"(
module prog
seg PROG 10*30
seg CALC 20*12
sym MODULE 1
sym PROG 1 seg 1
sym CALC 1 seg 2
)";

// Counts the direct entries of the directory without descending, so a test that wrote one input
// and gets 1 back knows the run added nothing.
size_t files(const tempdir& d) {
  return size_t(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()));
}

// Both messages end in a newline because the rows append usage directly and compare the whole of
// stderr.
const std::string spacekb = "krel: option '--space' takes the kilobytes of the object space, 1 to 640\n";
const std::string spaceonly = "krel: option '--space' goes with --verify, --link or --commit\n";

TEST(Options, HelpVersionAndUnknownOptionsSayTheirTextAndMakeNoFile) {
  // outstart is only the beginning of the expected stdout, while err is the whole of stderr. An
  // empty outstart means that stdout must be empty.
  struct row {
    std::string args;
    int rc;
    std::string outstart, err;
  };
  // Options are judged as a set, not one by one: --json or --space alone is refused, as is a
  // second action. For --space the rows stand just outside the range (0 and 641), put a letter
  // after the digits, leave the value out, and let another option follow where the value belongs.
  const row rows[] = {
      {"--help", 0, "SYNTAX: krel [<options>] <name> [-]\n", ""},
      {"--help lib -", 0, "SYNTAX: krel [<options>] <name> [-]\n", ""},
      {"--version", 0, "krel " KREL_PROJECT_VERSION "\n", ""},
      {"--json lib", 1, "", "krel: option '--json' goes with --list, --procs, --verify or --link\n" + usage},
      {"--json --extract lib m", 1, "", "krel: option '--json' goes with --list, --procs, --verify or --link\n" + usage},
      {"--bogus lib", 1, "", "krel: unknown option '--bogus'\n" + usage},
      {"--strict --bogus lib", 1, "", "krel: unknown option '--bogus'\n" + usage},
      {"-- lib", 1, "", "krel: unknown option '--'\n" + usage},
      {"--help --version", 1, "", "krel: option '--version' cannot be combined with another action\n" + usage},
      // the object space of a check: 1 to 640 KB, and only for a check
      {"--space 0 --verify lib", 1, "", spacekb + usage},
      {"--space 641 --link lib", 1, "", spacekb + usage},
      {"--space 1k --verify lib", 1, "", spacekb + usage},
      {"--verify --space", 1, "", spacekb + usage},
      {"--space --verify lib", 1, "", spacekb + usage},
      {"--space 50 --list lib", 1, "", spaceonly + usage},
      {"--space 50 --strict lib", 1, "", spaceonly + usage},
      {"--space 50 lib", 1, "", spaceonly + usage},
  };
  for (const row& r : rows) {
    tempdir d;
    writefile(d / "lib.krp", "");  // a run would be possible
    result2 got = runkrel2(d, r.args);
    EXPECT_EQ(got.rc, r.rc) << r.args;
    // substr clamps to what is there, so output shorter than outstart fails the comparison instead
    // of throwing. With an empty outstart this compares two empty strings and proves nothing,
    // hence the separate check below.
    EXPECT_EQ(got.out.substr(0, r.outstart.size()), r.outstart) << r.args;
    if (r.outstart.empty()) {
      EXPECT_EQ(got.out, "") << r.args;
    }
    EXPECT_EQ(got.err, r.err) << r.args;
    // The one file is the lib.krp written above.
    EXPECT_EQ(files(d), 1u) << r.args;
  }
  // the options part names every option with its arguments
  std::string help = runkrel2(tempdir(), "--help").out;
  // The newline and three spaces put in front match an option only where its line in the list
  // begins, so a mention inside running text does not count.
  for (const char* o : {"--help ", "--version ", "--strict <name> [-] ", "--commit <name> [-] ",
                        "--list <name> ", "--procs <name> <module> ", "--verify <name> ",
                        "--extract <name> <module> [<out>]", "--link <name> [<proc>...]", "--json ",
                        "--space <kb> ",
                        "SOURCE_DATE_EPOCH"})
    EXPECT_NE(help.find("\n   " + std::string(o)), std::string::npos) << o;
  // it names the files a run really reads and writes
  for (const char* f : {"<name>.krp ", "<name>.sca ", "<name>.tmp ", "needed at run time"})
    EXPECT_NE(help.find(f), std::string::npos) << f;
  EXPECT_EQ(help.find("is list of objects"), std::string::npos);
}

TEST(Options, ABaseNameThatLooksLikeAnOptionStillRunsWithAPath) {
  tempdir d;
  writefile(d / "--x.krp", "");
  // With ./ in front the argument no longer begins with a dash. A plain --x would be taken for an
  // option and refused like --bogus above.
  result2 r = runkrel2(d, "./--x");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(fs::exists(d.path / "--x.tmp"));
}

// the library tax (module, main code, calc) with a stray code entry of a
// module that is not in it
std::vector<libentry> withorphan() {
  auto e = taxlib();
  // No entry of taxlib belongs to a module named gone, so this code has no owner. It goes last,
  // which leaves the other entries in their order.
  e.push_back({"cod", "lone", "gone", pattern(40, 9)});
  return e;
}

// the library of entries with one directory text replaced by another of the
// same width, so every offset stays where it was
bytes damaged(const std::vector<libentry>& entries, const std::string& from, const std::string& to) {
  // The text is a byte for byte copy, zeros included, so a position found in it is also the
  // position in the library. Only the first match is replaced.
  bytes b = buildlib(entries);
  std::string text(b.begin(), b.end());
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The ASSERT macros cannot be used in a function that returns a value. These checks therefore
  // let the function go on, and the copy below has to test for npos again.
  EXPECT_EQ(from.size(), to.size());
  if (at != std::string::npos) std::copy(to.begin(), to.end(), b.begin() + long(at));
  return b;
}

TEST(Strict, ARunThatLosesAnythingExitsWithTwoAndSaysWhatOnStderr) {
  // data that end past the file cannot be loaded to be retained
  const bytes shortobj = damaged(taxlib(), "obj tax tax 26 412 ", "obj tax tax 26 999 ");
  // The code of calc really begins at 26 + 412 + 220 = 658 and the data end at 754, so 958 points
  // well behind them. Only this entry is damaged: the object of tax still loads, which gives "not
  // wholly retained" rather than "not retained".
  const bytes shortcalc = damaged(taxlib(), "cod calc tax 658 ", "cod calc tax 958 ");
  // rc and err are what the --strict run must give. The plain run must exit 0 with an empty stderr
  // in every row.
  struct row {
    const char* what;
    bytes lib;
    std::string krp, args;
    int rc;
    std::string err;
  };
  // The same list, tax.obj, appears with both outcomes. Without the dash it names an object to
  // bring in, which is not in the directory, and counts as lost; with the dash it names a module
  // to delete, so its going is no loss. The message for the long name shows just its first 11
  // letters.
  const row rows[] = {
      {"a listed object is missing during a replace", buildlib(taxlib()), "tax.obj\r\n", "lib", 2,
       "krel: tax.obj not saved\nkrel: 1 lost\n"},
      {"an item is converted but is no module", buildlib(taxlib()), "prog.obj notes.txt\r\n", "lib", 2,
       "krel: notes.txt not saved\nkrel: 1 lost\n"},
      {"an item's name is too long", buildlib(taxlib()), "prog.obj averyverylongname.obj\r\n", "lib", 2,
       "krel: averyverylo skipped: name too long\nkrel: 1 lost\n"},
      {"an entry whose module is missing", buildlib(withorphan()), "", "lib -", 2,
       "krel: lone.cod of gone dropped: its module is not in the library\nkrel: 1 lost\n"},
      {"a module that cannot be retained", shortobj, "", "lib -", 2,
       "krel: tax.obj not retained\nkrel: 1 lost\n"},
      {"a module retained without a procedure", shortcalc, "", "lib -", 2,
       "krel: tax.obj not wholly retained\nkrel: 1 lost\n"},
      {"a clean replace", buildlib(taxlib()), "prog.obj\r\n", "lib", 0, ""},
      {"a deletion asked for", buildlib(taxlib()), "tax.obj\r\n", "lib -", 0, ""},
  };
  for (const row& r : rows) {
    // Both directories get the same inputs, so a difference between the two runs can come only
    // from the option.
    tempdir plain, strict;
    for (const tempdir* d : {&plain, &strict}) {
      writefile(*d / "lib.krl", r.lib);
      writefile(*d / "lib.krp", r.krp);
      writefile(*d / "notes.txt", "text\r\n");
      mkobj::write(progdesc, *d / "prog.obj");
    }
    // The two runs happen at different moments; a fixed time keeps the clock out of the outputs
    // and libraries compared below.
    const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
    result2 p = runkrel2(plain, r.args, epoch);
    result2 s = runkrel2(strict, "--strict " + r.args, epoch);
    EXPECT_EQ(p.rc, 0) << r.what;
    EXPECT_EQ(p.err, "") << r.what;
    EXPECT_EQ(s.out, p.out) << r.what;
    // A loss does not stop the run: it still completes and writes its library, and --strict
    // changes only the exit code and stderr.
    EXPECT_NE(s.out.find("KREL complete"), std::string::npos) << r.what;
    EXPECT_EQ(s.rc, r.rc) << r.what;
    EXPECT_EQ(s.err, r.err) << r.what;
    EXPECT_EQ(readfile(strict / "lib.tmp"), readfile(plain / "lib.tmp")) << r.what;
  }
}

// a library of modules that link, and a module to add that links too:
// --commit installs only what --verify passes
struct Commit : testing::Test {
  tempdir d;
  bytes old;
  void SetUp() override {
    old = linklib();
    // A fatal failure in SetUp keeps the test body from running. With an empty old library the
    // later comparisons against it would say little.
    ASSERT_FALSE(old.empty());
    writefile(d / "lib.krl", old);
    mkobj::write(linkprogdesc, d / "prog.obj");
  }
};

TEST_F(Commit, ACleanRunReplacesTheLibraryAndKeepsTheOldOneAsBackup) {
  writefile(d / "lib.krp", "prog.obj\r\n");
  // An earlier backup is put in place to show that it neither stops the commit nor survives it.
  writefile(d / "lib.bak", "an older backup");
  tempdir ref;  // the same run without --commit
  writefile(ref / "lib.krl", old);
  writefile(ref / "lib.krp", "prog.obj\r\n");
  mkobj::write(linkprogdesc, ref / "prog.obj");
  const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
  result2 want = runkrel2(ref, "lib", epoch);
  ASSERT_EQ(want.rc, 0) << want.out;
  result2 r = runkrel2(d, "--commit lib", epoch);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, want.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readfile(d / "lib.bak"), old);
  // What is installed must be byte for byte the lib.tmp that the run without --commit leaves, and
  // no lib.tmp may remain beside it.
  EXPECT_EQ(readfile(d / "lib.krl"), readfile(ref / "lib.tmp"));
  EXPECT_FALSE(fs::exists(d.path / "lib.tmp"));
  // and the new library is one that the next run accepts
  writefile(d / "lib.krp", "");
  result2 next = runkrel2(d, "--commit lib -");
  EXPECT_EQ(next.rc, 0) << next.out << next.err;
  // The backup goes back one step only: after the second commit it holds the library the first one
  // installed, and the oldest is gone.
  EXPECT_EQ(readfile(d / "lib.bak"), readfile(ref / "lib.tmp"));
}

TEST_F(Commit, ALibraryFoundInAnotherCaseIsReplacedNotJoined) {
  // On a file system that tells case apart, lib.krl does not exist now, so the run has to find
  // LIB.KRL by itself.
  fs::rename(d.path / "lib.krl", d.path / "LIB.KRL");
  writefile(d / "lib.krp", "prog.obj\r\n");
  result2 r = runkrel2(d, "--commit lib");
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(readfile(d / "lib.bak"), old);
  EXPECT_TRUE(fs::exists(d.path / "lib.krl"));
  // one library, whatever the file system makes of the case (Windows keeps
  // the name it had)
  int libs = 0;
  for (const auto& e : fs::directory_iterator(d.path)) {
    std::string n = e.path().filename().string();
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The comparison adds 0 or 1. An old LIB.KRL left beside a new lib.krl would make the sum 2.
    libs += n == "lib.krl";
  }
  EXPECT_EQ(libs, 1);
}

// a run that loses nothing, whose library --verify would not pass: prog's
// blocks are too short for the code header a start fills
TEST_F(Commit, ALibraryThatDoesNotPassVerifyIsNotInstalled) {
  // Overwrites the prog.obj from SetUp, which would have passed.
  mkobj::write(progdesc, d / "prog.obj");
  writefile(d / "lib.krp", "prog.obj\r\n");
  result2 r = runkrel2(d, "--commit lib");
  EXPECT_EQ(r.rc, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("\nSHORTCOD [interp, p_init]:  P1='calc'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nNOLINK [verify]:  P1='calc' P2='its start was refused'"), std::string::npos) << r.err;
  const std::string end = "krel: lib.krl left as it was: lib.tmp does not pass --verify: 1 problem\n";
  // Without this stop a shorter stderr would make the subtraction below wrap around, and substr
  // would throw instead of reporting a failed check.
  ASSERT_GE(r.err.size(), end.size());
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end);
  EXPECT_EQ(readfile(d / "lib.krl"), old);
  EXPECT_FALSE(fs::exists(d.path / "lib.bak"));
  // the same run without the option writes the library and exits 0
  result2 plain = runkrel2(d, "lib");
  EXPECT_EQ(plain.rc, 0) << plain.out;
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(fs::exists(d.path / "lib.tmp"));
}

TEST_F(Commit, AFailingRunLeavesTheLibraryAsItWas) {
  struct row {
    const char* what;
    std::string krp;  // empty: no response file at all
    int rc;
    std::string errend;
  };
  const row rows[] = {
      {"a module is lost", "tax.obj\r\n", 2, "krel: lib.krl left as it was: the run lost modules\n"},
      {"the run fails", "", 2, "krel: lib.krl left as it was: the run failed\n"},
  };
  for (const row& r : rows) {
    // The rows share one directory, so the list of the row before has to go; otherwise the row
    // without a response file would find one. Removing a file that is not there is no error.
    fs::remove(d.path / "lib.krp");
    if (!r.krp.empty()) writefile(d / "lib.krp", r.krp);
    result2 got = runkrel2(d, "--commit lib");
    EXPECT_EQ(got.rc, r.rc) << r.what;
    ASSERT_GE(got.err.size(), r.errend.size()) << r.what;
    // Only the last line is compared, since other messages may come before it.
    EXPECT_EQ(got.err.substr(got.err.size() - r.errend.size()), r.errend) << r.what;
    EXPECT_EQ(readfile(d / "lib.krl"), old) << r.what;
    EXPECT_FALSE(fs::exists(d.path / "lib.bak")) << r.what;
  }
}

// its calls run in a session of the test's
struct LibCheck : fresh {};

TEST_F(LibCheck, TheCheckOfTheNewLibraryFindsWhatWouldBreakIt) {
  bytes good = buildlib(taxlib(), bytes{'l', 's', 't'});
  // Takes the library by value, so good stays whole for the next row. A position outside it
  // throws.
  auto at = [](bytes b, size_t k, uint8_t v) {
    b.at(k) = v;
    return b;
  };
  // the directory begins at 26 + 412 + 220 + 96 = 754
  std::string first = dirline(taxlib()[0], 26);
  struct row {
    const char* what;
    bytes lib;
    const char* why;  // null: sound
  };
  // Each damaged row breaks one thing. Twenty bytes are fewer than the header's 26. Turning 412
  // into 912 makes the first entry end at 26 + 912 = 938, behind the data's end at 754. The second
  // last byte of a directory line is its CR.
  const row rows[] = {
      {"sound", good, nullptr},
      {"too short", bytes(good.begin(), good.begin() + 20), "it is shorter than its header"},
      {"wrong version", at(good, 0, 20), "its header has the wrong version"},
      {"numobj one short", at(good, 2, 2), "numobj is not the number of directory lines"},
      {"truncated list area", bytes(good.begin(), good.end() - 1), "its header's offsets do not fit the file"},
      // no directory inside the file: the whole file is what there is to check
      {"directory past the end", at(good, 7, 0x7F), "its header's offsets do not fit the file"},
      {"entry past the data", at(good, 754 + first.find(" 412 ") + 1, '9'),
       "an entry's data lie outside the data area"},
      {"line without CR", at(good, 754 + first.size() - 2, ' '), "a directory line is not ended"},
  };
  tempdir d;
  for (const row& r : rows) {
    writefile(d / "x.tmp", r.lib);
    const char* why = krel::libcheck((d / "x.tmp").c_str());
    if (!r.why) {
      // The message is put together only when the check fails, and then why is not null, so
      // streaming it is fine.
      EXPECT_EQ(why, nullptr) << r.what << ": " << why;
    } else {
      EXPECT_STREQ(why, r.why) << r.what;
    }
  }
  EXPECT_STREQ(krel::libcheck((d / "missing.tmp").c_str()), "it cannot be read back");
}

TEST(SourceDate, SameInputsGiveTheSameBytesAtAnyTimeUnderAnyZone) {
  // Each call works in a directory of its own and returns the library and the lib.nam text, so
  // nothing carries over from one run to the next.
  auto run = [](const std::string& env) {
    tempdir d;
    writefile(d / "lib.krp", "prog.obj\r\n");
    mkobj::write(progdesc, d / "prog.obj");
    result2 r = runkrel2(d, "lib", env);
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    return std::pair(readfile(d / "lib.tmp"), readtext(d / "lib.nam"));
  };
  auto first = run("SOURCE_DATE_EPOCH=1700000000 TZ=UTC");
  // Longer than a second, so a time taken from the clock in whole seconds would differ between the
  // two runs and show up below.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto second = run("SOURCE_DATE_EPOCH=1700000000 TZ=EST5EDT");
  EXPECT_EQ(first.first, second.first);
  // 1700000000 is 2023-11-14 22:13:20 UTC, whatever the zone
  EXPECT_NE(first.second.find(" 11/14/23 22:13:20\r\n"), std::string::npos) << first.second;
  EXPECT_EQ(first.second, second.second);
}

TEST(SourceDate, AValueThatIsNoNumberOfSecondsIsRefusedBeforeAnyFile) {
  // The refused values include a leading space, which the usual C conversions would skip, texts
  // that merely begin with digits, the first number above the range, and one too large for 64
  // bits.
  for (const char* v : {"", "abc", "-1", "1.5", " 17", "1e9", "253402300800", "99999999999999999999999"}) {
    tempdir d;
    writefile(d / "lib.krp", "");
    // The setting is passed as a list of one. The string form used elsewhere holds several
    // settings parted by spaces, which would not suit the value that begins with a space.
    result2 r = runkrel2(d, "lib", std::vector<std::string>{"SOURCE_DATE_EPOCH=" + std::string(v)});
    EXPECT_EQ(r.rc, 1) << v;
    // The banner is already out when the value is refused, but the run gets no further: lib.krp
    // stays the only file.
    EXPECT_EQ(r.out, banner) << v;
    EXPECT_EQ(r.err, "krel: SOURCE_DATE_EPOCH='" + std::string(v) +
                         "' is not a number of seconds from 0 to 253402300799\n")
        << v;
    EXPECT_EQ(files(d), 1u) << v;
  }
  // Both ends of the range are accepted; the upper one is the last second of the year 9999 in UTC.
  for (const char* v : {"0", "253402300799"}) {
    tempdir d;
    writefile(d / "lib.krp", "");
    EXPECT_EQ(runkrel2(d, "lib", "SOURCE_DATE_EPOCH=" + std::string(v)).rc, 0) << v;
  }
}

}  // namespace
