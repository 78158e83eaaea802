// A started system with the test host attached and a directory for
// library files.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common.h"
#include "driver/run.h"
#include "entries/obj.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "runtime/testhost.h"

namespace krtest {

struct Runtime : ::testing::Test {
  tempdir tmp{"krelrt"};
  std::string dir = tmp.path.string();
  void SetUp() override {
    krtest::reset();
    th::attach();
    ASSERT_EQ(krel::c_main(100, "[dev]"), 1);
  }
  void TearDown() override { krtest::reset(); }
  // write and register a library
  void lib(const std::string& name, const std::vector<th::tentry>& es) {
    std::string path = dir + "/" + name;
    th::writelib(path, es);
    ASSERT_EQ(krel::loadnam(path.c_str()), 1);
  }
  uint16_t usage(const char* type, const std::string& name) {
    int i = th::find(type, name);
    EXPECT_GE(i, 0) << type << " " << name;
    return i < 0 ? 0 : krel::obj[i].usage;
  }
  // the entry's index with its data loaded
  int load(const char* type, const std::string& name) {
    char t[krel::OBJTYPESIZE] = {}, n[krel::OBJNAMESIZE] = {};
    std::strncpy(t, type, sizeof t - 1);
    std::strncpy(n, name.c_str(), sizeof n - 1);
    int i = -1;
    EXPECT_EQ(krel::getobj(t, n, &i), 1) << type << " " << name;
    return i;
  }
};

// a module with two procedures, an external, a symbol without code and statics
inline const th::tmod calcmod{"CALCMOD",
                              {{"CALC", 1, 6},
                               {"HELPER", 1, 4},
                               {"EXTP", 0, 0},
                               {"DATA", 1, 0},
                               {"STATICS$", 2, 3}}};

}  // namespace krtest
