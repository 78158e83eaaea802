// One run of the librarian: start-up, the files of the run, both passes and
// the end that appends the reports and rewrites the header.
#pragma once
#include <cstdint>

namespace krel {

constexpr int TOKNSIZE = 256;
// the longest last component of a base name: NAME.krl must fit the 59
// characters loadnam allows it; the folders before it may be any length
constexpr int MAXBASENAME = 55;

extern int16_t del;      // 1 in a deletion run
extern uint16_t objtot;  // directory lines written so far
extern char* inl;        // the response text, lower-cased
extern char* scal;       // the scan-list text, or null
extern char tokn[TOKNSIZE];

int krelmain(int argc, char** argv);
int c_main(const char* size);
// start-up with an object space of kb kilobytes
int c_main(uint16_t kb);
int finit(const char* name);
[[noreturn]] void term(const char* n);
// entry i saved into the new library (k_save): its directory line counts
// towards the header's numobj; 0 when it was not saved
int saveline(int i);
void process1();
void process1d(int i);
void process1_reset();  // no entries indexed, no object written
void process2();
int scan(int i);
// the run's state back to none: response and scan texts freed, counts 0,
// with the options and the record of losses
void driver_reset();

}  // namespace krel
