/*
 * Checks the text helpers: message printing, bounded copy, fill, word pick, blanks to zeros and
 * case change. Each test runs on the fresh fixture, and where a helper prints, a capture made
 * before the call holds the text to compare. For strcpyn the result and the printed message are
 * checked together.
 */
#include "support/clib.h"

#include <cstdio>
#include <cstring>

#include "common.h"
#include "support/msg.h"

namespace {

using namespace krel;
using krtest::capture;
using krtest::fresh;

using Text = fresh;

TEST_F(Text, MessagesHaveOneFormAndNoLineFeedAfter) {
  capture out;
  msg0("MTNF", "[mtobj]");
  msg1("MALLOC", "[dis2mem]", "inl");
  msg3("PEND", "[mtbuf,loado]", "obj", "tax", "len 1 write 2");
  EXPECT_EQ(out.text(),
            "\nMTNF [mtobj]:  ERROR"
            "\nMALLOC [dis2mem]:  P1='inl'"
            "\nPEND [mtbuf,loado]:  P1='obj' P2='tax' P3='len 1 write 2'");
}

TEST_F(Text, LongDetailsAreCutToTheScratchText) {
  std::string longp(400, 'x');
  capture out;
  msg1("LONG", "[t]", longp.c_str());
  // The limit applies to the P1= part alone, not to the name and place before it; one byte of
  // TOKENSIZE goes to the terminator.
  EXPECT_EQ(out.text().size(), std::strlen("\nLONG [t]:  ") + TOKENSIZE - 1);
}

TEST_F(Text, BoundedCopy) {
  struct row {
    const char* src;
    int16_t n;
    const char* want;
    bool longstr;
  };
  // A positive n is the room including the terminator: 12 holds 11 characters, so the twelfth is
  // lost and reported. A negative n drops leading characters: -2 turns abcd into cd, and -4 leaves
  // nothing, which is reported unless the source was empty.
  const row rows[] = {
      {"abcdefghijk", 12, "abcdefghijk", false},
      {"abcdefghijkl", 12, "abcdefghijk", true},
      {"abc", 0, "", true},
      {"abc", 1, "", true},
      {"", 1, "", false},
      {"abcd", -2, "cd", false},
      {"abcd", -4, "", true},
      {"", -4, "", false},
  };
  for (const row& r : rows) {
    char dst[32];
    // With no zero left in dst, the text can end only where strcpyn puts its terminator.
    std::memset(dst, '#', sizeof dst);
    capture out;
    char* got = strcpyn(dst, r.src, r.n);
    std::string printed = out.text();
    EXPECT_EQ(got, dst);
    EXPECT_STREQ(dst, r.want) << r.src << " n=" << r.n;
    EXPECT_EQ(printed, r.longstr ? "\nLONGSTR [strcpyn]:  P1='" + std::string(r.want) + "'" : "")
        << r.src << " n=" << r.n;
  }
}

TEST_F(Text, FillWordPickAndBlanksToZeros) {
  char b[8];
  std::memset(b, '#', sizeof b);
  EXPECT_STREQ(strsetn(b, 'x', 4), "xxx");
  // The count of 4 includes the terminator, so b[3] is the last byte written.
  EXPECT_EQ(b[4], '#');
  EXPECT_STREQ(strsetn(b, 'x', 1), "");

  const char* text = "first line\nalpha  beta gamma\n";
  char w[32];
  // Lines and words count from 0, and the two blanks before beta separate as one.
  EXPECT_EQ(parcpyt(w, text, 1, 1), 1);
  EXPECT_STREQ(w, "beta");
  EXPECT_EQ(parcpyt(w, text, 1, 2), 1);
  EXPECT_STREQ(w, "gamma");
  EXPECT_EQ(parcpyt(w, text, 2, 0), 1);  // the empty line after the last line feed
  EXPECT_STREQ(w, "");
  EXPECT_EQ(parcpyt(w, text, 3, 0), 0);
  EXPECT_STREQ(w, "");

  char date[16];
  // Gives " 7/ 1/91", with blanks where bl2zero must put zeros.
  std::snprintf(date, sizeof date, "%2d/%2d/%2d", 7, 1, 91);
  EXPECT_STREQ(bl2zero(date), "07/01/91");
}

TEST_F(Text, CaseChangesTouchAsciiLettersOnly) {
  char s[] = "Tax.OBJ-\xC4z";
  EXPECT_STREQ(lower(s), "tax.obj-\xC4z");
  EXPECT_STREQ(upper(s), "TAX.OBJ-\xC4Z");
}

}  // namespace
