// mkobj: writes an OMF object module the way the p-code compiler does, from
// a short line-based description (the format is in mkobj::usage).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mkobj {

extern const char* const usage;

// the module's bytes; throws std::invalid_argument naming the bad line
std::vector<uint8_t> build(const std::string& desc);
// builds and writes it to path; throws as build, or std::runtime_error when
// the file cannot be written
void write(const std::string& desc, const std::string& path);

}  // namespace mkobj
