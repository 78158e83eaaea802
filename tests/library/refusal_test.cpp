// An existing library is read whole or refused with exit 1, before any file
// of the run is made and without touching the library.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <functional>

#include "common.h"
#include "libfixture.h"

namespace {

using namespace krtest;

// the run left nothing behind but its inputs
void refused(const tempdir& d, const result& r, const std::string& msg, const bytes& lib, const char* what) {
  // Every failure carries what, so the report names the row of the table that broke; the message
  // is searched for anywhere in the captured output, not matched whole.
  EXPECT_EQ(r.rc, 1) << what;
  EXPECT_NE(r.out.find(msg), std::string::npos) << what << r.out;
  EXPECT_EQ(r.out.find("KREL complete"), std::string::npos) << what;
  EXPECT_EQ(r.out.find("creating"), std::string::npos) << what;
  // These are files a run would have made. Their absence counts only because the caller gives the
  // run a directory holding nothing but its inputs.
  for (const char* f : {"lib.tmp", "lib.nam", "lib.lst"}) EXPECT_FALSE(fs::exists(d.path / f)) << what << f;
  // lib holds the bytes the test itself wrote, damage included, so even a repaired header would
  // fail here.
  EXPECT_EQ(readfile(d / "lib.krl"), lib) << what;
}

// Stores v low byte first over four existing bytes, so b must reach at least to at + 3. For
// example v = 0x01020304 at 4 leaves 04 03 02 01 in b[4] to b[7].
void put32(bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = uint8_t(v >> (8 * k));
}

TEST(Refusal, HeaderOffsetsOutsideTheFileRefuseTheLibrary) {
  // The four list bytes give the library a list area that is not empty, so moving its start by one
  // byte or raising its length to 5 makes the header disagree with the file.
  const bytes good = buildlib(taxlib(), bytes{'l', 'i', 's', 't'});
  const uint32_t size = uint32_t(good.size()), pobj = le32(good, 4), plst = le32(good, 10);
  struct row {
    const char* what;
    std::function<void(bytes&)> damage;
  };
  const row rows[] = {
      {"the placeholder header of an interrupted run",
       [](bytes& b) {
         b[2] = b[3] = 0;
         // The writes at 8 and 10 overlap: together with the one at 4 they clear bytes 4 to 13.
         for (size_t at : {4u, 8u, 10u}) put32(b, at, 0);
       }},
      {"directory inside the header", [](bytes& b) { put32(b, 4, 25); }},
      {"directory past the end", [&](bytes& b) { put32(b, 4, size + 1); }},
      {"list area past the end", [&](bytes& b) { put32(b, 10, plst + 1); }},
      {"list area longer than the file", [](bytes& b) { b[8] = 5; }},
      {"list area before the directory", [&](bytes& b) { put32(b, 10, pobj - 1); }},
  };
  for (const row& w : rows) {
    tempdir d;
    // Damage is done in place, so each row starts from its own copy of the good library.
    bytes lib = good;
    w.damage(lib);
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", "");
    // runkrel is an argument here, so the run has ended before refused looks at the directory.
    refused(d, runkrel(d, "lib"), "\nBADHEAD [loadnam]:  P1='lib.krl'", lib, w.what);
  }
  tempdir d;  // the undamaged library, for contrast
  writefile(d / "lib.krl", good);
  writefile(d / "lib.krp", "");
  // Without this a fixture that krel refuses in any case would let every row above pass.
  EXPECT_EQ(runkrel(d, "lib").rc, 0);
}

TEST(Refusal, NumericFieldsMustBeWhollyDigits) {
  struct row {
    const char* what;
    const char* from;
    const char* to;
    // True for rows whose changed field is still valid; those must load, the others must be
    // refused.
    bool ok;
  };
  // the second line: "cod tax tax 438 220 0 1 ..."
  const row rows[] = {
      {"digits then letters", " 220 0 1 ", " 220x 0 1 ", false},
      {"a sign in an unsigned field", " 220 0 1 ", " -220 0 1 ", false},
      {"a sign alone", " 220 0 1 ", " 220 - 1 ", false},
      {"a plus sign", " 220 0 1 ", " 220 +0 1 ", false},
      {"more than 16 bits of length", " 220 0 1 ", " 65536 0 1 ", false},
      {"a negative s, as written", " 220 0 1 ", " 220 -1 1 ", true},
      {"a negative symidx, as written", " 220 0 1 ", " 220 0 -2 ", true},
  };
  bytes base = buildlib(taxlib());
  for (const row& w : rows) {
    // Built from iterators, not from a C string, so zero bytes in the header and data are kept.
    std::string text(base.begin(), base.end());
    // The blanks around the pattern tie it to whole fields, and the first match is the one
    // changed. Without a match the replace below would throw, hence the assertion.
    size_t at = text.find(w.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::strlen(w.from), w.to);
    bytes lib(text.begin(), text.end());
    // the list area starts where the longer or shorter directory ends
    put32(lib, 10, uint32_t(lib.size()));
    tempdir d;
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", "");
    result r = runkrel(d, "lib");
    if (w.ok)
      EXPECT_EQ(r.rc, 0) << w.what << r.out;
    else
      refused(d, r, "\nBADDIR [loadnam]:  P1='lib.krl' P2='2'", lib, w.what);
  }
}

TEST(Refusal, ALibraryThatCannotBeReadIsNotTakenAsAbsent) {
#ifdef _WIN32
  GTEST_SKIP() << "a library no one may read needs POSIX modes and another user";
#else
  tempdir d;
  bytes lib = buildlib(taxlib());
  writefile(d / "lib.krl", lib);
  writefile(d / "lib.krp", "");
  ::chmod((d / "lib.krl").c_str(), 0);
  // mode 000 stops only a user without the right to override it: as root,
  // krel runs as nobody
  std::vector<std::string> argv = {krelbin, "lib"};
  if (::geteuid() == 0) {
    // The probe for setpriv writes its output to a directory of its own, which keeps d clean.
    tempdir logs;
    if (runin(logs.path, {"setpriv", "--version"}, logs / "out", logs / "out") != 0)
      GTEST_SKIP() << "running as root without setpriv: a file of mode 000 stays readable";
    ::chmod(d.path.c_str(), 0777);
    // the build tree may lie below a directory nobody cannot enter
    std::string bin = d / "krel";
    fs::copy_file(krelbin, bin);
    ::chmod(bin.c_str(), 0755);
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin, "lib"};
  }
  std::string log = d / "krel.out";
  // Braced initialisers are evaluated left to right, so the log is read only after the run has
  // ended.
  result r{runin(d.path, argv, log, log), readtext(log)};
  fs::remove(log);
  ::chmod((d / "lib.krl").c_str(), 0644);
  // The mode had to be restored before this call, since refused reads lib.krl back to compare it.
  refused(d, r, "\nNOREAD [finit]:  P1='lib.krl'", lib, "mode 000");
#endif
}

}  // namespace
