// The benchmark's corpus of object modules, described for mkobj: sizes from
// 2 to 40 KB drawn from a fixed linear congruential sequence, names out of
// file order. The byte-identity test of the Windows build uses it too.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace krelbench {

// module names from a hash of the module number: not in file order
inline std::string modname(int k) {
  static const char* const words[] = {"ledger", "cust", "acct", "inv", "pay", "stock", "tax", "gl"};
  uint32_t h = uint32_t(k) * 2654435761u;
  char b[24];
  std::snprintf(b, sizeof b, "%s%04d", words[(h >> 16) % 8], k);
  return b;
}

// the description of module k: main code, one procedure of the module's
// size (every twentieth module a second one), statics and a constant
inline std::string describe(int k, uint32_t size) {
  char b[768];
  std::string m = modname(k);
  unsigned code = size > 600 ? size - 600 : 1;
  bool two = k % 20 == 0;
  std::snprintf(b, sizeof b,
                "module %s\n"
                "seg P%04d 00*22 5A*%u FF\n"
                "seg STATICS 00*22 31 32 FF\n"
                "%s"
                "sym MAIN 1\n"
                "sym P%04d 1 seg 1\n"
                "sym STATICS$ 2 seg 2\n"
                "%s"
                "const num 1.5 5 2\n",
                m.c_str(), k, two ? code / 2 : code, two ? "seg Q 00*22 5B*300 FF\n" : "", k,
                two ? "sym Q2 1 seg 3\n" : "");
  return b;
}

// the descriptions of modules 0 to n - 1, each of describe's form
template <class Describe>
std::vector<std::string> modules(int n, Describe describe) {
  std::vector<std::string> c;
  uint32_t seed = 12345;
  for (int k = 0; k < n; k++) {
    seed = seed * 1103515245u + 12345u;
    c.push_back(describe(k, 2048 + (seed >> 8) % (40960 - 2048 + 1)));
  }
  return c;
}

inline std::vector<std::string> corpus(int n) { return modules(n, describe); }

// module k with four procedures of a quarter of the module's size each, so
// that 155 modules reach the table's 930 entries with 620 procedures
inline std::string describewide(int k, uint32_t size) {
  std::string m = modname(k), d = "module " + m + "\n";
  unsigned code = (size > 600 ? size - 600 : 4) / 4;
  char b[160];
  for (char c : {'A', 'B', 'C', 'D'}) {
    std::snprintf(b, sizeof b, "seg P%04d%c 00*22 5A*%u FF\n", k, c, code);
    d += b;
  }
  d += "seg STATICS 00*22 31 32 FF\nsym MAIN 1\n";
  int seg = 1;
  for (char c : {'A', 'B', 'C', 'D'}) {
    std::snprintf(b, sizeof b, "sym P%04d%c 1 seg %d\n", k, c, seg++);
    d += b;
  }
  std::snprintf(b, sizeof b, "sym STATICS$ 2 seg %d\nconst num 1.5 5 2\n", seg);
  return d + b;
}

// the wide descriptions of modules 0 to n - 1, sizes as corpus gives them
inline std::vector<std::string> widecorpus(int n) { return modules(n, describewide); }

}  // namespace krelbench
