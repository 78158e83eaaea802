// reset() must bring back every subsystem's globals, whichever subsystem
// owns them: each is dirtied here through its own names and must read as in
// a freshly loaded program afterwards.
#include "driver/reset.h"

#include <cstring>

#include "common.h"
#include "convert/global.h"
#include "driver/options.h"
#include "driver/run.h"
#include "driver/strict.h"
#include "entries/obj.h"
#include "library/load.h"
#include "platform/files.h"
#include "host/track.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace {

using namespace krel;
using krtest::fresh;

// Looks at all n bytes and does not stop at a terminator. If reset cleared just tokn[0], the
// string would read as empty, but the "rog.obj" behind it would make this false.
bool zeroes(const char* p, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (p[k]) return false;
  return true;
}

class Reset : public fresh {};

TEST_F(Reset, EverySubsystemForgetsItsState) {
  krtest::tempdir dir;
  krtest::writefile(dir / "a.krl", std::string("x"));
  std::FILE* f = dos::dfreopen((dir / "a.krl").c_str(), "rb", nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(dos::reopencount(), 0u);
  inl = static_cast<char*>(_xalloc(4));
  scal = static_cast<char*>(_xalloc(4));
  del = 1;
  objtot = 9;
  std::strcpy(tokn, "prog.obj");
  opts.strict = true;
  opts.mode = optmode::verify;
  testing::internal::CaptureStderr();
  strictlost("prog", "lost");
  testing::internal::GetCapturedStderr();

  reset();

  EXPECT_EQ(dos::reopencount(), 0u);
  std::fclose(f);
  EXPECT_EQ(inl, nullptr);
  EXPECT_EQ(scal, nullptr);
  EXPECT_EQ(del, 0);
  EXPECT_EQ(objtot, 0);
  EXPECT_TRUE(zeroes(tokn, sizeof tokn));
  EXPECT_FALSE(opts.strict);
  EXPECT_EQ(opts.mode, optmode::run);
  EXPECT_EQ(strictcount(), 0);
}

}  // namespace
