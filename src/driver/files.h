// The small file operations of a run: open by base name and extension,
// close with a report, load a text whole, append a report to the library.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace krel {

constexpr uint16_t TEXTMAX = 65531;  // longest response file or scan list
constexpr long LISTMAX = 65535;      // longest list area

// Every fatal end of a run passes through quit, which calls the run's onquit
// first when it has one (a harness that runs the librarian in-process turns
// the end into an unwind), then ends the process with the code: 1 stands
// for the run's failcode, which is 2 once a --commit run has begun, so that
// every failure of such a run says the library was not replaced. A failing
// run (code not 0) removes the files of a --commit run that were not there
// before it and says that the library was not replaced; every end gives up
// the lock on the library.
[[noreturn]] void quit(int code);
// "krel: FILE: REASON" on stderr, why being the system's reason for the call
// on file that failed (dos::reason() right after it); said once for a file
// however often its calls fail
void sysfail(const char* file, const std::string& why);

std::FILE* fo(const char* name, const char* ext, const char* type, int16_t msg);
int16_t fc(std::FILE* f, const char* name, const char* ext);
char* dis2mem(const char* name);
int16_t addfile(const char* n, const char* ext);

}  // namespace krel
