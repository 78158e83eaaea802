#include <gtest/gtest.h>

#include <vector>

#include "driver/run.h"
#include "host/host.h"
#include "runtime/hooks.h"
#include "runtime/testhost.h"
#include "common.h"
#include "session/session.h"

namespace dos = krel::dos;
namespace host = krel::host;

namespace {

std::vector<uint8_t> dataseg() {
  std::vector<uint8_t> b(0x10000);
  dos::get(b.data(), dos::mkfp(th::h.ds, 0), b.size());
  return b;
}

TEST(Install, WritesTheTwoHandlerWordsAndNothingElse) {
  krtest::reset();
  th::attach();
  std::vector<uint8_t> before = dataseg();
  std::vector<uint8_t> code(0x80), codeafter(0x80);
  dos::get(code.data(), th::h.plankton, code.size());
  ASSERT_EQ(krel::c_main(100, "[dev]"), 1);
  std::vector<uint8_t> after = dataseg();
  dos::get(codeafter.data(), th::h.plankton, codeafter.size());
  EXPECT_EQ(code, codeafter);

  uint16_t table = dos::rd16(dos::fpadd(th::h.plankton, host::PLANKTON_HT));
  uint16_t dow = table + host::HT_DO, funcw = table + host::HT_FUNC;
  EXPECT_EQ(th::nearat(uint16_t(after[dow] | after[dow + 1] << 8)), krel::hk_do0);
  EXPECT_EQ(th::nearat(uint16_t(after[funcw] | after[funcw + 1] << 8)), krel::hk_func0);
  for (size_t k = 0; k < before.size(); k++) {
    if (k == dow || k == dow + 1u || k == funcw || k == funcw + 1u) continue;
    ASSERT_EQ(before[k], after[k]) << "byte " << k << " of the data segment";
  }
  krtest::reset();
}

TEST(Install, StandAloneInstallsNothing) {
  krtest::reset();
  th::attach();  // a host's memory, but the build has no host attached
  host::detach();
  std::vector<uint8_t> before = dataseg();
  ASSERT_EQ(krel::c_main(100, "[dev]"), 1);
  EXPECT_EQ(before, dataseg());
  EXPECT_FALSE(host::attached());

  // the placeholders: nothing to resolve, memory from the allocation service
  EXPECT_EQ(host::_get_sym("_D_C_UNDEF"), 0u);
  EXPECT_EQ(host::PLANKTON(), 0u);
  dos::farptr a = host::_xalloc(16);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(dos::fpoff(a), 0);
  host::_xfree(a);
  EXPECT_EQ(host::_xalloc(16), a);  // the block was given back
  krtest::reset();
}

}  // namespace
