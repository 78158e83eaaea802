#include "driver/run.h"
#include "platform/args.h"

int main(int argc, char** argv) {
  krel::dos::utf8args(argc, argv);
  return krel::krelmain(argc, argv);
}
