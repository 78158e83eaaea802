// The module writer: record framing, index widths, record sizes, fixups.
#include "mkobj/mkobj.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"

namespace {

using krtest::bytes;

struct rec {
  uint8_t type;
  bytes body;  // without the checksum
};

// splits a module into records, checking that each one's bytes sum to 0
std::vector<rec> split(const bytes& b) {
  std::vector<rec> r;
  size_t p = 0;
  while (p < b.size()) {
    EXPECT_LE(p + 3, b.size());
    // The length is stored low byte first and counts the checksum, so the body kept below is one
    // byte shorter than len.
    size_t len = b[p + 1] | (b[p + 2] << 8);
    EXPECT_LE(p + 3 + len, b.size());
    uint8_t sum = 0;
    for (size_t i = p; i < p + 3 + len; i++) sum = uint8_t(sum + b[i]);
    EXPECT_EQ(sum, 0) << "record at " << p;
    r.push_back({b[p], bytes(b.begin() + long(p + 3), b.begin() + long(p + 2 + len))});
    p += 3 + len;
  }
  return r;
}

TEST(Mkobj, RecordsAsTheCompilerWritesThem) {
  std::string desc = "opt ledata 20\n";
  // These take segment numbers 1 to 130, which makes "last" number 131: past 127 an index needs
  // two bytes, so both widths occur.
  for (int i = 0; i < 130; i++) desc += "seg s" + std::to_string(i) + "\n";
  desc += "seg last 00*50\nsym a 1\nsym b 2 seg 131\nconst num 1\n";
  std::vector<rec> r = split(mkobj::build(desc));
  ASSERT_GE(r.size(), 4u);
  // Object module record types: 0x80 opens the module, 0x96 lists names, 0x8A ends it; below, 0x98
  // defines a segment and 0xA0 carries data.
  EXPECT_EQ(r.front().type, 0x80);
  EXPECT_EQ(r[1].type, 0x96);
  EXPECT_EQ(r.back().type, 0x8A);

  int segdefs = 0, lastdata = 0;
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i].type == 0x98) segdefs++;
    if (r[i].type != 0xA0) continue;
    // The top bit of the first byte marks a two-byte index: 0x80 0x83 gives 0 << 8 | 0x83 = 131.
    uint16_t idx = uint16_t(r[i].body[0] & 0x80 ? ((r[i].body[0] & 0x7F) << 8) | r[i].body[1] : r[i].body[0]);
    // Takes off the index and the two-byte offset that precede the data.
    size_t data = r[i].body.size() - (r[i].body[0] & 0x80 ? 4 : 3);
    EXPECT_LE(data, 20u);
    if (idx == 131) lastdata += int(data);
    // SYMBOLS (index 133): entry 1's vcb at 28 lies in the second record,
    // 8 bytes in; its FIXUPP follows at once
    if (idx == 133 && r[i].body[2] == 20) {
      ASSERT_EQ(r[i + 1].type, 0x9C);
      // The 8 is the place within that data record, and the closing 0x80, 131 is the two-byte
      // index of the segment that sym b names.
      EXPECT_EQ(r[i + 1].body, (bytes{0xC4, 8, 0x54, 0x80, 131}));
    }
  }
  // The description has 131 seg lines; the other three segments, SYMBOLS among them, come from the
  // writer.
  EXPECT_EQ(segdefs, 134);
  // At 20 bytes a record the 50 bytes are split 20, 20 and 10, and none may be lost.
  EXPECT_EQ(lastdata, 50);
}

TEST(Mkobj, BadLinesAreNamed) {
  // Each text breaks one rule: a digit that is not hex, a 13-character name, a record size of 0,
  // an unknown word, and three hex digits after two empty lines.
  for (const char* d :
       {"seg a 0G", "sym toolongname12 0", "opt ledata 0", "what 1", "\n\nexpr 012"}) {
    try {
      mkobj::build(d);
      // Reached only when build accepts the bad text; an exception of another type leaves the loop
      // and fails the test as well.
      ADD_FAILURE() << d;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << d;
    }
  }
}

TEST(Mkobj, CommandWritesTheFile) {
  krtest::tempdir d{"mkobj"};
  std::string desc = "seg main 0102\nsym main 1 seg 1\n";
  krtest::writefile(d / "m.txt", desc);
  ASSERT_EQ(krtest::runin(d.path, {krtest::mkobjbin, d / "m.txt", d / "m.obj"}, d / "out", d / "out"), 0);
  bytes got = krtest::readfile(d / "m.obj");
  // The command must write the very bytes that build returns for the same text.
  EXPECT_EQ(got, mkobj::build(desc));
  EXPECT_NE(krtest::runin(d.path, {krtest::mkobjbin}, d / "out", d / "out"), 0);
  // --help: the format on stdout, exit 0; --version: name and version
  ASSERT_EQ(krtest::runin(d.path, {krtest::mkobjbin, "--help"}, d / "help", ""), 0);
  EXPECT_EQ(krtest::readtext(d / "help"), mkobj::usage);
  ASSERT_EQ(krtest::runin(d.path, {krtest::mkobjbin, "--version"}, d / "version", ""), 0);
  EXPECT_EQ(krtest::readtext(d / "version"), "mkobj " KREL_PROJECT_VERSION "\n");
}

}  // namespace
