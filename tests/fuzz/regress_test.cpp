// Every input that ever broke a fuzz target, run again through the same
// harness: a fixed fault stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "fuzz/harness.h"

namespace {

namespace fs = std::filesystem;

void throwbroken(const std::string& what) { throw std::runtime_error(what); }

TEST(FuzzRegressions, EveryKeptInputKeepsTheProperties) {
  fs::path root = fs::path(__FILE__).parent_path() / "regressions";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  int replayed = 0;
  for (const char* name : {"object", "library", "text", "rule", "api"}) {
    krfuzz::targetfn target = krfuzz::target(name);
    ASSERT_NE(target, nullptr) << name;
    if (!fs::is_directory(root / name)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(root / name)) {
      std::ifstream in(e.path(), std::ios::binary);
      krfuzz::bytes input((std::istreambuf_iterator<char>(in)), {});
      krfuzz::onbroken = throwbroken;
      try {
        target(input.data(), input.size());
      } catch (const std::exception& x) {
        ADD_FAILURE() << e.path() << ": " << x.what();
      }
      replayed++;
    }
  }
  std::printf("replayed %d inputs\n", replayed);
}

// the harness on a valid module: created, added to a library, read back
TEST(FuzzRegressions, AValidModulePassesEveryCheckOfTheHarness) {
  krfuzz::onbroken = throwbroken;
  krfuzz::bytes obj = krfuzz::module("tax");
  EXPECT_NO_THROW(krfuzz::object(obj.data(), obj.size()));
}

}  // namespace
