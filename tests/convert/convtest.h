// Fixture of the conversion tests: a fresh system with its object space, a
// temporary directory for the modules, and one conversion at a time.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "convert/converto.h"
#include "mkobj/mkobj.h"
#include "platform/mem.h"
#include "support/omalloc.h"

namespace krtest {

struct conversion {
  uint16_t len = 0;
  uint16_t symsize = 0;
  std::string out;           // what the conversion printed
  std::vector<uint8_t> buf;  // the finished buffer (len bytes)
  uint16_t w16(size_t at) const { return le16(buf, at); }
  // the code piece of symbol entry i, found through its vcb
  std::vector<uint8_t> piece(int i, size_t n) const {
    size_t at = w16(16 + 16 * size_t(i) + 12);
    return std::vector<uint8_t>(buf.begin() + long(at), buf.begin() + long(at + n));
  }
};

class ConvTest : public testing::Test {
 protected:
  tempdir tmp{"krelconv"};
  std::string dir = tmp.path.string(), prefix = dir + "/m";

  void SetUp() override {
    krtest::reset();
    ASSERT_NE(krel::om_init(100), 0u);
  }

  conversion convertbytes(const std::vector<uint8_t>& obj, uint16_t pbsize = 4096) {
    writefile(prefix + ".obj", obj);
    krel::dos::farptr block = krel::omalloc(uint16_t(pbsize + 16));
    EXPECT_NE(block, 0u);
    krel::dos::farptr pbuff = krel::dos::fromlin((krel::dos::lin(block) + 15) & ~15u);
    // blocks of the work buffers' sizes, made once, so that the conversion
    // takes them without splitting and the free total comes back exactly
    krel::dos::farptr work = krel::omalloc(pbsize), in = krel::omalloc(4096);
    krel::ofree(in);
    krel::ofree(work);
    int32_t before = krel::ototal();
    conversion c;
    testing::internal::CaptureStdout();
    c.len = krel::convertobj(prefix.c_str(), pbuff, pbsize, &c.symsize);
    c.out = testing::internal::GetCapturedStdout();
    // whatever the outcome, the work area and the input buffer are given back
    EXPECT_EQ(krel::ototal(), before);
    c.buf.resize(c.len);
    krel::dos::get(c.buf.data(), pbuff, c.len);
    krel::ofree(block);
    return c;
  }
  conversion convert(const std::string& desc, uint16_t pbsize = 4096) {
    return convertbytes(mkobj::build(desc), pbsize);
  }
};

}  // namespace krtest
