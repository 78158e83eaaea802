// mkobj DESC OUT.obj: writes the object module that a description gives.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "mkobj/mkobj.h"

int main(int argc, char** argv) {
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
