// One run of the librarian: start-up, the files of the run, both passes and
// the end that appends the reports and rewrites the header.
#pragma once
#include <cstdint>
#include <string>

#include "convert/global.h"
#include "driver/options.h"
#include "driver/strict.h"
#include "entries/obj.h"
#include "session/session.h"

namespace krel {

constexpr int TOKNSIZE = 256;
// the longest last component of a base name: NAME.krl must fit the 59
// characters loadnam allows it; the folders before it may be any length
constexpr int MAXBASENAME = 55;

// The retention pass's index of the existing library's entries (process1).
struct retention {
  // the code and statics entries of every module, found in one pass over
  // the table when process1 starts: their indices ordered by module name,
  // then by index, and each one's module name as a key
  int16_t byname[OBJMAX] = {};
  int nbyname = 0;
  bool indexed = false;
  textkey modkeys[OBJMAX] = {};
  textkey of[OBJMAX] = {};
  // the object whose code and statics entries are already written
  char written[OBJNAMESIZE] = {};
  // the response text with every item cut to its last component
  std::string keys;
  bool haskeys = false;
  bool named[OBJMAX] = {};  // the entry is deleted or replaced
  // the entries the pass will write, in its order, and a module's entries
  // among them (null when none)
  int16_t planned[OBJMAX] = {};
  const int16_t* rangefrom[OBJMAX] = {};
  const int16_t* rangeto[OBJMAX] = {};
};

// What one run of the librarian keeps: its command line's options, its
// texts and counts, how it ends, what it lost, its retention pass.
struct runstate {
  runopts opts;
  int16_t del = 0;      // 1 in a deletion run
  uint16_t objtot = 0;  // directory lines written so far
  char* inl = nullptr;  // the response text, lower-cased
  char* scal = nullptr; // the scan-list text, or null
  char tokn[TOKNSIZE] = {};
  // the list area of the library being updated, which the new one rebuilds
  // from NAME.lst and NAME.app alone
  uint16_t oldlist = 0;
  // the base name of a --commit run that has not reached its end: a run that
  // fails on the way says that the library was not replaced
  const char* uncommitted = nullptr;
  int failcode = 1;                // driver/files.h
  std::string failedfile;          // the last file whose failure was said
  void (*onquit)(int) = nullptr;   // driver/files.h
  strictness strict;
  retention pass1;
};
// the run this thread runs in
runstate& run();

// What one run of the librarian owns: its session and, besides it, the
// conversion of its modules and its own state.
struct librun {
  librun();
  ~librun();  // the run's texts given back
  librun(const librun&) = delete;
  librun& operator=(const librun&) = delete;
  bool ok() const { return s.ok() && conv.bufs; }
  const parts& states() const { return all; }

  session s;
  conversion conv;
  runstate rs;

 private:
  parts all;
};

// one run of the command, in a run of its own; onquit as in driver/files.h
int krelmain(int argc, char** argv, void (*onquit)(int code) = nullptr);
// one run of the command in the session this thread runs in
int krelrun(int argc, char** argv);
int finit(const char* name);
[[noreturn]] void term(const char* n);
// entry i saved into the new library (k_save): its directory line counts
// towards the header's numobj; 0 when it was not saved
int saveline(int i);
void process1();
void process1d(int i);
void process2();
int scan(int i);

}  // namespace krel
