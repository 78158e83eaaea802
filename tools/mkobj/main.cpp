// mkobj DESC OUT.obj: writes the object module that a description gives.
// mkobj --help prints the description format, mkobj --version the version.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "mkobj/mkobj.h"

#ifndef KREL_VERSION
#define KREL_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(mkobj::usage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("mkobj " KREL_VERSION);
    return 0;
  }
  if (argc != 3) {
    std::fputs(mkobj::usage, stderr);
    return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "mkobj: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream desc;
  desc << in.rdbuf();
  try {
    mkobj::write(desc.str(), argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
