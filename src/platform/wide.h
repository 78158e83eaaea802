// Names on Windows: inside krel every name is UTF-8, as the command line
// gives it (args.h); the system's calls take UTF-16, converted here.
#pragma once
#ifdef _WIN32
#include <string>

namespace krel::dos {

std::wstring wide(const std::string& s);
std::string utf8(const wchar_t* w);

}  // namespace krel::dos
#endif
