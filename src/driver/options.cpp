#include "driver/options.h"

#include "driver/run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krel {

namespace {

struct optname {
  const char* name;
  optmode mode;  // optmode::run for the flags that modify a run
};

constexpr optname known[] = {
    {"--help", optmode::help},       {"--version", optmode::version},
    {"--strict", optmode::run},      {"--commit", optmode::run},
    {"--list", optmode::list},       {"--procs", optmode::procs},
    {"--verify", optmode::verify},   {"--extract", optmode::extract},
    {"--link", optmode::link},       {"--json", optmode::run},
    {"--space", optmode::run},
};

// the kilobytes of --space: a plain decimal number from 1 to SPACEMAX
bool spacekb(const char* t, uint16_t* kb) {
  if (!t || !*t || std::strlen(t) > 3) return false;
  for (const char* c = t; *c; c++)
    if (*c < '0' || *c > '9') return false;
  int v = std::atoi(t);
  if (v < 1 || v > SPACEMAX) return false;
  *kb = uint16_t(v);
  return true;
}

}  // namespace

int readopts(int argc, char** argv) {
  run().opts = {};
  bool spaced = false;
  int k = 1;
  for (; k < argc && std::strncmp(argv[k], "--", 2) == 0; k++) {
    const optname* hit = nullptr;
    for (const optname& o : known)
      if (std::strcmp(argv[k], o.name) == 0) hit = &o;
    if (!hit) {
      std::fprintf(stderr, "krel: unknown option '%s'\n", argv[k]);
      return -1;
    }
    bool runflag = std::strcmp(hit->name, "--strict") == 0 || std::strcmp(hit->name, "--commit") == 0;
    // a run (--strict, --commit) is an action of its own: with a listing
    // one of the two would be dropped without a word
    bool clash = runflag ? run().opts.mode != optmode::run
                         : hit->mode != optmode::run && ((run().opts.mode != optmode::run && run().opts.mode != hit->mode) ||
                                                         run().opts.strict);
    if (clash) {
      std::fprintf(stderr, "krel: option '%s' cannot be combined with another action\n", argv[k]);
      return -1;
    }
    if (std::strcmp(hit->name, "--strict") == 0) {
      run().opts.strict = true;
    } else if (std::strcmp(hit->name, "--json") == 0) {
      run().opts.json = true;
    } else if (std::strcmp(hit->name, "--space") == 0) {
      spaced = true;
      if (!spacekb(k + 1 < argc ? argv[k + 1] : nullptr, &run().opts.space)) {
        std::fprintf(stderr, "krel: option '--space' takes the kilobytes of the object space, 1 to %u\n",
                     unsigned(SPACEMAX));
        return -1;
      }
      k++;
    } else if (std::strcmp(hit->name, "--commit") == 0) {
      run().opts.commit = run().opts.strict = true;
    } else {
      run().opts.mode = hit->mode;
    }
  }
  bool listing = run().opts.mode == optmode::list || run().opts.mode == optmode::procs || run().opts.mode == optmode::verify ||
                 run().opts.mode == optmode::link;
  if (run().opts.json && !listing) {
    std::fprintf(stderr, "krel: option '--json' goes with --list, --procs, --verify or --link\n");
    return -1;
  }
  if (spaced && run().opts.mode != optmode::verify && run().opts.mode != optmode::link && !run().opts.commit) {
    std::fprintf(stderr, "krel: option '--space' goes with --verify, --link or --commit\n");
    return -1;
  }
  return k;
}

bool isoption(const char* arg) {
  for (const optname& o : known)
    if (std::strcmp(arg, o.name) == 0) return true;
  return false;
}


}  // namespace krel
