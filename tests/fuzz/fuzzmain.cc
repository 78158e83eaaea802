// One libFuzzer target of the harness, chosen at build time (KREL_FUZZ_TARGET).
#include <cstdio>

#include "fuzz/harness.h"

#define KREL_STR2(x) #x
#define KREL_STR(x) KREL_STR2(x)

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // the librarian's reports are not wanted on the fuzzer's terminal
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static krfuzz::targetfn t = krfuzz::target(KREL_STR(KREL_FUZZ_TARGET));
  t(data, size);
  return 0;
}
