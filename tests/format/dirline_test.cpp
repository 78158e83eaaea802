#include "format/dirline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using krel::libfmt::dirtext;

struct formatted {
  dirtext in;
  const char* line;  // the whole line as it must be written
};

// the line written in full and cut at every size: the length of the whole
// line returned, what fits written and ended by NUL, nothing past size
void expectline(const formatted& c) {
  const std::string want = c.line;
  for (size_t size = 0; size <= want.size() + 2; size++) {
    std::vector<char> out(want.size() + 8, 'z');
    EXPECT_EQ(krel::libfmt::dirformat(out.data(), size, c.in), want.size()) << want << " size " << size;
    if (size == 0) {
      EXPECT_EQ(std::string(out.data(), out.size()), std::string(out.size(), 'z')) << want;
      continue;
    }
    size_t kept = std::min(want.size(), size - 1);
    EXPECT_EQ(std::string(out.data(), kept), want.substr(0, kept)) << want << " size " << size;
    EXPECT_EQ(out[kept], '\0') << want << " size " << size;
    for (size_t k = size; k < out.size(); k++) ASSERT_EQ(out[k], 'z') << want << " size " << size << " at " << k;
  }
}

TEST(DirFormat, WritesTheLineAndCutsItAtAnySize) {
  const formatted cases[] = {
      {{"obj", "tax", "tax", 26, 412, 0, 0, "07/10/90", "14:05:09"}, "obj tax tax 26 412 0 0 07/10/90 14:05:09\r\n"},
      // the widest names, the widest 16-bit values, signed ones at their ends
      {{"cod", "twelvechars1", "elevenchars", 2147483647, 65535, -32768, 32767, "12/31/99", "23:59:59"},
       "cod twelvechars1 elevenchars 2147483647 65535 -32768 32767 12/31/99 23:59:59\r\n"},
      {{"sta", "a", "b", 4294967295ul, 0, -1, -10, "01/01/80", "00:00:00"},
       "sta a b 4294967295 0 -1 -10 01/01/80 00:00:00\r\n"},
      // every digit count around the pairs the numbers are written in
      {{"lst", "x", "y", 100, 99, 10, -100, "d", "t"}, "lst x y 100 99 10 -100 d t\r\n"},
      {{"obj", "x", "y", 1000000, 9, 9999, -99999, "d", "t"}, "obj x y 1000000 9 9999 -99999 d t\r\n"},
      {{"obj", "x", "y", 0, 4294967295u, INT_MAX, INT_MIN, "d", "t"},
       "obj x y 0 4294967295 2147483647 -2147483648 d t\r\n"},
      // empty texts keep their blanks
      {{"", "", "", 0, 0, 0, 0, "", ""}, "   0 0 0 0  \r\n"},
      // texts longer than any field is read into are written as they stand
      {{"object", "averylongmodulename", "anotherverylongname", 5, 6, 7, 8, "a date of some length", "and a time"},
       "object averylongmodulename anotherverylongname 5 6 7 8 a date of some length and a time\r\n"},
  };
  for (const formatted& c : cases) expectline(c);
  if constexpr (sizeof(unsigned long) == 8)
    expectline({{"obj", "x", "y", ULONG_MAX, 1, 2, 3, "d", "t"},
                "obj x y 18446744073709551615 1 2 3 d t\r\n"});
}

}  // namespace
