// The finished p-code buffer: layout, pieces, checksum, room.
#include "convert/bldbuf.h"

#include <cstring>

#include "convert/convtest.h"
#include "pcode/pcode.h"

namespace {

using krtest::conversion;
using krtest::ConvTest;

using krtest::bytes;

class Bldbuf : public ConvTest {};

using krtest::xorall;

TEST_F(Bldbuf, PiecesFollowTheTablesInSymbolOrder) {
  conversion c = convert(
      "seg one 1111\n"
      "seg two 222222\n"
      "expr e1e1e1e1\n"
      "sym first 1 seg 2\n"
      "sym nocode 2\n"
      "sym $1 3 expr\n"
      "sym last 4 seg 1\n"
      "const num 2.5 3 1\n"
      "const str hello\n");
  ASSERT_EQ(c.out, "");
  const size_t code = 16 + 16 * 4 + 16 * 2;
  ASSERT_EQ(c.len, code + 3 + 4 + 2);
  EXPECT_EQ(c.symsize, 16 + 16 * 4);
  EXPECT_EQ(c.w16(0), 16 + 16 * 4);  // konst
  EXPECT_EQ(c.w16(2), 0);
  EXPECT_EQ(c.w16(12), c.len);  // length

  // each owner's vcb holds the offset of its own piece, high word 0
  EXPECT_EQ(c.w16(16 + 12), code);
  EXPECT_EQ(c.w16(16 + 14), 0);
  EXPECT_EQ(c.w16(48 + 12), code + 3);
  EXPECT_EQ(c.w16(64 + 12), code + 7);
  EXPECT_EQ(c.w16(32 + 12), 0);  // the entry without code keeps vcb 0
  EXPECT_EQ(c.piece(0, 3), (bytes{0x22, 0x22, 0x22}));
  EXPECT_EQ(c.piece(2, 4), (bytes{0xE1, 0xE1, 0xE1, 0xE1}));
  EXPECT_EQ(c.piece(3, 2), (bytes{0x11, 0x11}));

  // names and symtype bytes as written
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.buf[32])), "nocode");
  EXPECT_EQ(c.buf[32 + 11], 2);
  // constants byte for byte: a clipnum, then a string
  double d;
  std::memcpy(&d, &c.buf[80], 8);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(c.w16(88), 3);
  EXPECT_EQ(c.w16(90), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.buf[96])), "hello");

  // odd length: the stored checksum makes the whole buffer XOR to 0
  ASSERT_EQ(c.len % 2, 1);
  EXPECT_EQ(xorall(c.buf), 0);
}

TEST_F(Bldbuf, ModuleWithoutSymbolsOrConstantsIsAHeader) {
  conversion c = convert("seg main 0102\n");
  ASSERT_EQ(c.out, "");
  EXPECT_EQ(c.len, 16);
  EXPECT_EQ(c.symsize, 16);
  EXPECT_EQ(c.w16(0), 16);
  EXPECT_EQ(c.w16(12), 16);
  EXPECT_EQ(c.w16(14), 0);
}

TEST_F(Bldbuf, ChecksumOfEvenBufferAndChecksumAlone) {
  conversion c = convert("seg a 0102030405060708\nsym main 1 seg 1\n");
  ASSERT_EQ(c.out, "");
  ASSERT_EQ(c.len % 2, 0);
  EXPECT_EQ(xorall(c.buf), 0);

  // p_chksum on its own: a 19-byte buffer whose last byte 0xAB is folded low
  krel::dos::farptr p = krel::omalloc(32);
  bytes b(19, 0);
  b[12] = 19;
  b[18] = 0xAB;
  b[0] = 0x34;
  b[1] = 0x12;
  krel::dos::put(p, b.data(), b.size());
  EXPECT_EQ(krel::p_chksum(p), 0x1234 ^ 19 ^ 0xAB);

  // the buffer is checked whole: a length that runs past the memory's end
  // (or, in checked mode, past its block's end) stops the process
  if (krel::dos::checked()) {
    krel::dos::wr16(krel::dos::fpadd(p, 12), 200);
    EXPECT_DEATH(krel::p_chksum(p), "MEMCHECK");
  } else {
    krel::dos::farptr top = krel::dos::fromlin(krel::dos::MEMSIZE - 16);
    krel::dos::wr16(krel::dos::fpadd(top, 12), 40);
    EXPECT_DEATH(krel::p_chksum(top), "outside 1 MiB");
  }
}

// the checksum taken several words at a time is the xor of the words, for
// every length and alignment of the bytes
TEST(Checksum, IsTheXorOfTheLittleEndianWordsAtEveryLength) {
  bytes b(80);
  uint32_t seed = 1;
  for (uint8_t& c : b) c = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t from : {0, 1, 3})
    for (size_t n = 0; from + n <= b.size(); n++) {
      bytes part(b.begin() + long(from), b.begin() + long(from + n));
      EXPECT_EQ(krel::pc_chksum(b.data() + from, n), xorall(part)) << from << " " << n;
    }
}

TEST_F(Bldbuf, LastPieceMayNotReachTheEndOfTheRoom) {
  const std::string desc = "seg a 55*100\nsym main 1 seg 1\nconst str k\n";
  const uint16_t need = 16 + 16 + 16 + 100;
  conversion fits = convert(desc, need + 1);
  EXPECT_EQ(fits.out, "");
  EXPECT_EQ(fits.len, need);
  conversion full = convert(desc, need);
  EXPECT_EQ(full.out, "\nTOOBIG [convertobj]:  P1='" + prefix + "'");
  EXPECT_EQ(full.len, 0);
}

TEST_F(Bldbuf, TablesAloneLargerThanTheRoom) {
  // 2 symbols and 1 constant need 64 bytes; the reader takes the symbols
  conversion c = convert("sym a 0\nsym b 0\nconst str k\n", 60);
  EXPECT_EQ(c.out, "\nTOOBIG [convertobj]:  P1='" + prefix + "'");
  EXPECT_EQ(c.len, 0);
}

TEST_F(Bldbuf, EntriesNamingTheSameSegmentGetACopyEach) {
  conversion c = convert("seg a 0A0B0C\nsym p 0 seg 1\nsym q 0 seg 1\n");
  ASSERT_EQ(c.out, "");
  EXPECT_EQ(c.len, 16 + 32 + 6);
  EXPECT_EQ(c.piece(0, 3), (bytes{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(c.piece(1, 3), (bytes{0x0A, 0x0B, 0x0C}));
  EXPECT_NE(c.w16(16 + 12), c.w16(32 + 12));
}

}  // namespace
