// Library files built in a test from a description of their entries.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"

namespace krtest {

// Length and offset have no fields here: the first is the size of data, the second follows from
// the entries before.
struct libentry {
  std::string type, name, objname;
  bytes data;
  int s = 0, symidx = 0;
  std::string date = "07/10/90", time = "14:05:09";
};

// Values go up by 7 and wrap at 256: pattern(4, 1) is 1, 8, 15, 22. As 7 is odd, all 256 values
// come before one repeats, so shifted data shows.
inline bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t k = 0; k < n; k++) b[k] = uint8_t(seed + k * 7);
  return b;
}

inline std::string dirline(const libentry& e, size_t offset) {
  char line[128];
  std::snprintf(line, sizeof line, "%s %s %s %zu %zu %d %d %s %s\r\n", e.type.c_str(), e.name.c_str(),
                e.objname.c_str(), offset, e.data.size(), e.s, e.symidx, e.date.c_str(), e.time.c_str());
  return line;
}

// header, data in the order given, directory, then the list area
inline bytes buildlib(const std::vector<libentry>& entries, const bytes& list = {}) {
  bytes data, dir;
  std::string lines;
  // Data starts right after the 26-byte header. For taxlib() the offsets are 26, 438 and 658, and
  // the directory begins at 754.
  size_t at = 26;
  for (const libentry& e : entries) {
    lines += dirline(e, at);
    data.insert(data.end(), e.data.begin(), e.data.end());
    at += e.data.size();
  }
  uint32_t pobj = uint32_t(at), plst = uint32_t(at + lines.size());
  // Version 0x15 and the count, both 16 bits with the low byte first; the offsets below are 32
  // bits.
  bytes out = {0x15, 0, uint8_t(entries.size()), uint8_t(entries.size() >> 8)};
  for (int k = 0; k < 4; k++) out.push_back(uint8_t(pobj >> (8 * k)));
  out.push_back(uint8_t(list.size()));
  out.push_back(uint8_t(list.size() >> 8));
  for (int k = 0; k < 4; k++) out.push_back(uint8_t(plst >> (8 * k)));
  // Fills the unused end of the header with zeros.
  out.resize(26, 0);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), lines.begin(), lines.end());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// the module tax with its main code and the procedure calc
inline std::vector<libentry> taxlib() {
  return {
      {"obj", "tax", "tax", pattern(412, 1), 0, 0, "07/10/90", "14:05:09"},
      {"cod", "tax", "tax", pattern(220, 2), 0, 1, "07/10/90", "14:05:09"},
      {"cod", "calc", "tax", pattern(96, 3), 0, 2, "07/10/90", "14:05:10"},
  };
}

}  // namespace krtest
