/*
 * Writes short texts to a temporary file, opens it as krel::libs().file and checks what gettoken
 * and gettokenc take from that stream. Both functions read the shared stream, so the tests also
 * read one character after the last call: it shows exactly how far the reader went. The cases for
 * gettoken come from a table, while gettokenc has two tests of its own.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "library/load.h"
#include "library/token.h"

namespace {

struct Tokens : krtest::fresh {
  krtest::tempdir dir;
  void open(const std::string& text) {
    std::string path = dir / "t.txt";
    krtest::writefile(path, text);
    // Binary mode, so that CR and LF reach the reader as written on every platform.
    krel::libs().file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(krel::libs().file, nullptr);
  }
};

struct tokcase {
  const char* what;
  std::string input;
  char d;
  std::vector<std::string> tokens;
  // An int, so that EOF stays distinct from every character.
  int next;  // the next character read from the stream afterwards
};

void PrintTo(const tokcase& c, std::ostream* os) { *os << c.what; }

struct GetToken : Tokens, ::testing::WithParamInterface<tokcase> {};

TEST_P(GetToken, ReadsTokensBackToBack) {
  const tokcase& c = GetParam();
  open(c.input);
  char buf[64];
  // If a token lacked its zero byte, the compared string would run on into these question marks.
  std::memset(buf, '?', sizeof buf);
  char* pp = buf;
  for (const std::string& want : c.tokens) {
    // gettoken moves pp, so the start is kept: abc is stored at offset 0 and leaves pp at 4, def
    // then leaves it at 8.
    char* start = pp;
    char* got = krel::gettoken(&pp, c.d);
    EXPECT_EQ(got, start);
    EXPECT_EQ(std::string(got), want);
    EXPECT_EQ(pp, start + want.size() + 1);  // just past the token's zero byte
  }
  EXPECT_EQ(std::fgetc(krel::libs().file), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetToken,
    ::testing::Values(
        tokcase{"blank delimited, CR LF consumed", "abc  def\r\n", ' ', {"abc", "def"}, EOF},
        tokcase{"LF and TAB belong to a blank delimited token", "a\tb\nc d", ' ', {"a\tb\nc"}, 'd'},
        tokcase{"leading white space gives an empty token", "  \t x", ' ', {""}, 'x'},
        tokcase{"escaped quote, blank after", "\"a\\\"b\" x", '"', {"a\"b"}, 'x'},
        tokcase{"backslash before another character stays", "\"a\\b\"\ty", '"', {"a\\b"}, 'y'},
        tokcase{"character after the closing quote is dropped", "\"ab\"xy", '"', {"ab"}, 'y'},
        tokcase{"no opening quote: empty, nothing read", "abc", '"', {""}, 'a'},
        tokcase{"end of file ends a blank delimited token", "abc", ' ', {"abc"}, EOF},
        tokcase{"end of file ends an unclosed quote", "\"ab", '"', {"ab"}, EOF},
        tokcase{"closing quote at end of file", "\"ab\"", '"', {"ab"}, EOF},
        tokcase{"end of file in trailing white space", "abc \r\n\t", ' ', {"abc"}, EOF}),
    [](const auto& tc) {
      // Test names may hold only letters, digits and underscores; the cast keeps isalnum defined
      // for negative chars.
      std::string n = tc.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(Tokens, NextNonBlankConsumesTheBlanksAfterIt) {
  open("   x   y");
  EXPECT_EQ(krel::gettokenc(), 'x');
  EXPECT_EQ(std::fgetc(krel::libs().file), 'y');
}

TEST_F(Tokens, NextNonBlankAtEndOfFile) {
  open("  z  ");
  EXPECT_EQ(krel::gettokenc(), 'z');
  EXPECT_EQ(krel::gettokenc(), char(EOF));
  EXPECT_EQ(std::fgetc(krel::libs().file), EOF);
}

}  // namespace
