/*
 * Passes the command line to krelmain and returns its result.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return krel::krelmain(argc, argv); }
