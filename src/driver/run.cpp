#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "driver/files.h"
#include "driver/inspect.h"
#include "driver/options.h"
#include "library/load.h"
#include "platform/files.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

int16_t del;
uint16_t objtot;
char* inl;
char* scal;
char tokn[TOKNSIZE];

namespace {

void usage() {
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
  for (const char* piece : text) std::printf("%s", piece);
}

}  // namespace

int krelmain(int argc, char** argv) {
  int k = readopts(argc, argv);
  if (k < 0) return 1;
  // the command line of a run starts after the options
  argv += k - 1;
  argc -= k - 1;
  switch (opts.mode) {
    case optmode::run: break;
    case optmode::help: return 0;
    case optmode::version: return 0;
    case optmode::list: return inspect_list(argc - 1, argv + 1);
    case optmode::procs: return inspect_procs(argc - 1, argv + 1);
    case optmode::verify: return inspect_verify(argc - 1, argv + 1);
    case optmode::extract: return inspect_extract(argc - 1, argv + 1);
    case optmode::link: return inspect_link(argc - 1, argv + 1);
  }
  std::printf("\nkrel 2.2 (07/10/90)");
  std::printf("\nlibrarian of p-code object modules, portable edition");
  if (!c_main("100")) return 1;
  if (argc != 2 && argc != 3) {
    usage();
    return 1;
  }
  if (std::strlen(argv[1]) > MAXBASENAME) {
    // every name of the run is composed from the base name
    msg1("NAMETOOLONG", "[main]", argv[1]);
    return 1;
  }
  if (!finit(argv[1])) return 1;
  del = (argc == 3 && argv[2][0] == '-') ? 1 : 0;
  process1();
  if (del == 0) process2();
  term(argv[1]);
}

int finit(const char* name) {
  std::snprintf(tokn, sizeof tokn, "%s.krl", name);
  if (std::FILE* f = dos::dfopen(tokn, "r"); f && std::fclose(f) == 0) {
    if (!loadnam(name)) return 0;
    std::printf("\nupdating - %s.krl\n", name);
  } else if (std::error_code ec; std::filesystem::symlink_status(dos::hostpath(tokn, true), ec).type() !=
                                   std::filesystem::file_type::not_found) {
    // a library that is there but cannot be read is not an absent one
    msg1("NOREAD", "[finit]", tokn);
    return 0;
  } else {
    std::printf("\ncreating - %s.krl\n", name);
  }
  outfile = fo(name, "tmp", "wb", 1);
  nam = fo(name, "nam", "wt", 1);
  lst = fo(name, "lst", "wt", 1);
  std::snprintf(tokn, sizeof tokn, "%s.krp", name);
  inl = dis2mem(tokn);
  if (!inl) {
    std::printf("\nError opening response file %s\n", tokn);
    quit(1);
  }
  lower(inl);
  std::snprintf(tokn, sizeof tokn, "%s.sca", name);
  scal = dis2mem(tokn);
  if (scal) lower(scal);
  header.version = LIBVERSION;
  writehead(header, outfile);
  return 1;
}

void term(const char* n) {
  int r = fc(nam, n, "nam");
  nam = nullptr;
  r += addfile(n, "nam");
  r += fc(lst, n, "lst");
  lst = nullptr;
  r += addfile(n, "lst");
  r += addfile(n, "app");
  std::fseek(outfile, 0, SEEK_SET);
  writehead(header, outfile);
  r += fc(outfile, n, "tmp");
  outfile = nullptr;
  if (r == 6) {
    std::printf("\n\nKREL complete \n");
    quit(0);
  }
  quit(1);
}

}  // namespace krel
