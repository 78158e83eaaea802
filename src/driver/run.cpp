#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "convert/kern.h"
#include "driver/commit.h"
#include "driver/files.h"
#include "driver/look.h"
#include "driver/options.h"
#include "driver/strict.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/guard.h"
#include "platform/mem.h"
#include "session/session.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

runstate& run() { return *bound().run; }

namespace {

#ifndef KREL_VERSION
#define KREL_VERSION "unknown"
#endif

void banner(std::FILE* f) {
  std::fprintf(f, "\nkrel 2.2 (07/10/90)");
  std::fprintf(f, "\nlibrarian of p-code object modules, portable edition");
}

void usage(std::FILE* f) {
  static const char* const text[] = {
      "\n",
      "\nSYNTAX: krel <name> [<->]",
      "\n",
      "\n   <name>. is list of objects to process",
      "\n   - objects will be deleted",
      "\n",
      "\n   <name>.krl the resulting krel",
      "\n   <name>.bak backup of krel",
      "\n   <name>.nam report krel contents",
      "\n   <name>.lst report procedure & functions",
      "\n",
      "\n   Only <name>.krl is need for execution",
      "\n",
      "\nEXAMPLES:",
      "\n   To add or replace:",
      "\n   krel new  \n",
      "\n   To delete:",
      "\n   krel new -\n",
  };
  for (const char* piece : text) std::fprintf(f, "%s", piece);
}

// --help says what a run reads and writes as it is: the plain usage text
// above names the files of the original tool's conventions
void help() {
  static const char* const text[] = {
      "SYNTAX: krel [<options>] <name> [-]",
      "\n",
      "\n   <name>.krp               the list of objects to process (required)",
      "\n   <name>.sca               the objects to scan for procedures (optional)",
      "\n   -                        delete the listed objects instead of adding them",
      "\n",
      "\n   <name>.krl               the existing library, only read",
      "\n   <name>.tmp               the new library: rename it to <name>.krl",
      "\n                            (--commit does that and keeps <name>.bak)",
      "\n   <name>.nam               report of the library's contents",
      "\n   <name>.lst               report of procedures and functions (empty)",
      "\n",
      "\n   Only <name>.krl is needed at run time.",
      "\n",
      "\nEXAMPLES:",
      "\n   krel new                 add or replace the objects of new.krp",
      "\n   krel new -               delete them",
      "\n",
      "\nOPTIONS (before <name>):",
      "\n   --help                   this text",
      "\n   --version                version of this build",
      "\n   --strict <name> [-]      the run, exit 2 if it lost anything not listed",
      "\n   --commit <name> [-]      --strict, then check <name>.tmp and rename it to",
      "\n                            <name>.krl, the old one kept as <name>.bak",
      "\n   --list <name>            the entries of <name>.krl",
      "\n   --procs <name> <module>  the procedures of a module",
      "\n   --verify <name>          check <name>.krl, exit 2 if it is not sound",
      "\n   --extract <name> <module> [<out>]",
      "\n                            a module into <out>.krl (default <module>.krl)",
      "\n   --link <name> [<proc>...]",
      "\n                            link procedures as the run-time side does",
      "\n   --json                   with --list, --procs, --verify or --link: one",
      "\n                            JSON document instead of the listing",
      "\n   --space <kb>             with --verify, --link or --commit: the object",
      "\n                            space of the check, 1 to 640 KB (default 100)",
      "\n",
      "\nENVIRONMENT:",
      "\n   SOURCE_DATE_EPOCH        stamp new entries with this time, UTC",
      "\n",
  };
  for (const char* piece : text) std::printf("%s", piece);
}

// the GNU form: name and version on the first line
void version() {
  std::printf("krel " KREL_VERSION "\n");
  std::printf("librarian of p-code object modules, portable edition (krel 2.2 of 07/10/90)\n");
}


// a bad SOURCE_DATE_EPOCH would stamp nonsense: refused before any file
int epochok() {
  if (dos::sourceepoch(nullptr) != dos::epoch::bad) return 1;
  std::fflush(stdout);
  std::fprintf(stderr, "krel: SOURCE_DATE_EPOCH='%s' is not a number of seconds from 0 to %lld\n",
               std::getenv("SOURCE_DATE_EPOCH"), dos::MAXEPOCH);
  return 0;
}

// the outputs of a run are never written through a symbolic link: a link
// planted there would have the run overwrite whatever it points to
int nolinks(const char* name) {
  for (const char* ext : {".tmp", ".nam", ".lst"}) {
    std::string fname = name + std::string(ext);
    if (dos::islink(fname.c_str())) {
      msg1("LINK", "[finit]", fname.c_str());
      return 0;
    }
  }
  return 1;
}

// one run at a time on a library: the lock file NAME.lck beside the library
// (beside the one found in another case, when that is the one updated)
int lockbase(const char* name) {
  std::string krl = name + std::string(".krl");
  std::string lib = dos::hostpath(krl.c_str(), true);
  std::string lock = lib.substr(0, lib.size() - 4) + ".lck";
  dos::lockstate s = dos::lockrun(lock.c_str());
  if (s == dos::lockstate::held) return 1;
  std::string why = dos::reason();
  std::fflush(stdout);
  if (s == dos::lockstate::busy)
    std::fprintf(stderr, "krel: %s is in use: another run holds %s\n", krl.c_str(), lock.c_str());
  else
    sysfail(lock.c_str(), why);
  return 0;
}

// under --commit, the files this run makes go again when it fails or is
// interrupted; files that were there before the run are left
void stageoutputs(const char* name) {
  for (const char* ext : {".tmp", ".nam", ".lst"}) {
    std::string fname = name + std::string(ext);
    if (!dos::present(fname.c_str())) dos::stage(dos::hostpath(fname.c_str(), false).c_str());
  }
  std::string said = "\nkrel: " + std::string(name) + ".krl left as it was: the run was interrupted\n";
  dos::armsignals(said.c_str());
}

// the run itself, without the check of the memory's faults
int runsteps(int argc, char** argv) {
  dos::nofilesizesignal();
  int k = readopts(argc, argv);
  if (k < 0) {
    usage(stderr);
    return 1;
  }
  // the command line of a run starts after the options
  argv += k - 1;
  argc -= k - 1;
  switch (run().opts.mode) {
    case optmode::run: break;
    case optmode::help: help(); return 0;
    case optmode::version: version(); return 0;
    case optmode::list: return look_list(argc - 1, argv + 1);
    case optmode::procs: return look_procs(argc - 1, argv + 1);
    case optmode::verify: return look_verify(argc - 1, argv + 1);
    case optmode::extract: return look_extract(argc - 1, argv + 1);
    case optmode::link: return look_link(argc - 1, argv + 1);
  }
  if (run().opts.strict && argc != 2 && argc != 3) {
    // the options' own one-line form; a plain run keeps the old usage text
    std::fprintf(stderr, "krel: usage: krel %s NAME [-]\n", run().opts.commit ? "--commit" : "--strict");
    return 1;
  }
  banner(stdout);
  if (!c_main(100, "[dev]")) return 1;
  if (argc != 2 && argc != 3) {
    usage(stdout);
    return 1;
  }
  if (argc == 3 && isoption(argv[2])) {
    // "krel app --commit" is no deletion run: the option was meant
    std::fflush(stdout);
    std::fprintf(stderr, "krel: options come before the name: krel %s %s\n", argv[2], argv[1]);
    return 1;
  }
  if (std::strlen(leafname(argv[1])) > MAXBASENAME) {
    // every name of the run is composed from the base name; its folders
    // only say where the files lie
    msg1("NAMETOOLONG", "[main]", argv[1]);
    return 1;
  }
  if (!epochok()) return 1;
  if (run().opts.commit) {
    run().uncommitted = argv[1];
    run().failcode = 2;
  }
  if (!nolinks(argv[1]) || !lockbase(argv[1])) quit(1);
  dos::teststop("locked");
  if (run().opts.commit) stageoutputs(argv[1]);
  if (!finit(argv[1])) quit(1);
  run().del = (argc == 3 && argv[2][0] == '-') ? 1 : 0;
  process1();
  if (run().del == 0) process2();
  dos::teststop("passes");
  term(argv[1]);
}

}  // namespace

librun::librun() : all(s.states()) {
  all.conv = &conv;
  all.run = &rs;
}

librun::~librun() {
  if (!ok()) return;
  binding b(all);
  _xfree(rs.inl);
  _xfree(rs.scal);
}

int krelmain(int argc, char** argv, void (*onquit)(int code)) {
  auto r = std::make_unique<librun>();
  if (!r->ok()) {
    std::fprintf(stderr, "krel: no memory\n");
    return 1;
  }
  r->rs.onquit = onquit;
  binding bound(r->states());
  return krelrun(argc, argv);
}

int krelrun(int argc, char** argv) {
  int code = runsteps(argc, argv);
  // a refused memory access has been said on stderr: it fails what it met
  return code == 0 && dos::faulted() ? run().failcode : code;
}

int saveline(int i) {
  if (!k_save(i, libs().nam)) return 0;
  run().objtot++;
  return 1;
}

int finit(const char* name) {
  // the names are composed apart from tokn: a path may be longer
  const std::string base = name, krl = base + ".krl";
  if (std::FILE* f = dos::dfopen(krl.c_str(), "r"); f && std::fclose(f) == 0) {
    if (!loadnam(name)) return 0;
    if (std::FILE* lib = dos::dfopen(krl.c_str(), "rb")) {
      libhead h;
      readhead(h, lib);
      std::fclose(lib);
      run().oldlist = uint16_t(h.lenlst);
    }
    std::printf("\nupdating - %s.krl\n", name);
  } else if (dos::present(krl.c_str(), true)) {
    // a library that is there but cannot be read is not an absent one
    msg1("NOREAD", "[finit]", krl.c_str());
    return 0;
  } else {
    std::printf("\ncreating - %s.krl\n", name);
  }
  libs().outfile = fo(name, "tmp", "wb", 1);
  // a real buffer (glibc ignores setvbuf without one); the seek lets the
  // stream know its position, so that ftell needs no system call
  std::setvbuf(libs().outfile, libbuffer(), _IOFBF, LIBBUFSIZE);
  std::fseek(libs().outfile, 0, SEEK_SET);
  libs().nam = fo(name, "nam", "wt", 1);
  libs().lst = fo(name, "lst", "wt", 1);
  const std::string krp = base + ".krp";
  run().inl = dis2mem(krp.c_str());
  if (!run().inl) {
    std::printf("\nError opening response file %s\n", krp.c_str());
    if (std::FILE* f = dos::dfopen(krp.c_str(), "rb"))
      std::fclose(f);  // it is there: the text could not be loaded
    else
      sysfail(krp.c_str(), dos::reason());
    quit(1);
  }
  lower(run().inl);
  run().scal = dis2mem((base + ".sca").c_str());
  if (run().scal) lower(run().scal);
  libs().header.version = LIBVERSION;
  writehead(libs().header, libs().outfile);
  return 1;
}

void term(const char* n) {
  int r = fc(libs().nam, n, "nam");
  libs().nam = nullptr;
  r += addfile(n, "nam");
  r += fc(libs().lst, n, "lst");
  libs().lst = nullptr;
  r += addfile(n, "lst");
  if (run().oldlist) {
    const std::string base = n;
    if (std::FILE* f = dos::dfopen((base + ".app").c_str(), "rb"))
      std::fclose(f);
    else
      strictlost(("the list area of " + base + ".krl").c_str(), ("dropped: " + base + ".app is missing").c_str());
  }
  r += addfile(n, "app");
  std::fseek(libs().outfile, 0, SEEK_SET);
  writehead(libs().header, libs().outfile);
  r += fc(libs().outfile, n, "tmp");
  libs().outfile = nullptr;
  // a run whose memory refused an access is not complete, whatever it wrote
  if (r != 6 || dos::faulted()) quit(1);
  std::printf("\n\nKREL complete \n");
  std::fflush(stdout);
  run().uncommitted = nullptr;
  if (run().opts.strict) {
    // a clean run is silent on stderr: the count comes with the losses
    if (uint16_t lost = strictcount()) {
      std::fprintf(stderr, "krel: %u lost\n", unsigned(lost));
      if (run().opts.commit) std::fprintf(stderr, "krel: %s.krl left as it was: the run lost modules\n", n);
      quit(2);
    }
  }
  if (run().opts.commit && !commitlib(n)) quit(2);
  quit(0);
}

}  // namespace krel
