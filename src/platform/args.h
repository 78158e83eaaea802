// The command line as UTF-8, whatever code page the system would give it
// in: on Windows the arguments as the system holds them (UTF-16),
// converted, so a name outside the ANSI code page arrives whole; elsewhere
// argv as it is.
#pragma once

namespace krel::dos {

// for main only: argc and argv replaced by the converted arguments, which
// live to the end of the process
void utf8args(int& argc, char**& argv);

}  // namespace krel::dos
