/*
 * Copies one module from the entry table into a standalone library file. Each entry's data go
 * straight to the output while its directory line collects in a scratch file, because the
 * directory has to follow all the data. The output is passed through the shared libs().outfile,
 * set before the loop and cleared on every way out.
 */
#include "library/extract.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "entries/obj.h"
#include "library/release.h"
#include "library/load.h"
#include "library/pieces.h"
#include "library/save.h"
#include "platform/files.h"
#include "platform/replace.h"
#include "support/msg.h"

namespace krel {

namespace {

constexpr const char* TAG = "[inspect,extract]";

// the module's entries in the order of a run: the module, its main code,
// its listed blocks, then any other entry that belongs to it
std::vector<int> members(int i) {
  char module[OBJNAMESIZE];
  std::snprintf(module, sizeof module, "%s", obj[i].name);
  std::vector<int> out{i};
  auto add = [&](int j) {
    // The sweep below meets the main code and listed blocks again; without the search they would
    // be written twice.
    if (j >= 0 && std::find(out.begin(), out.end(), j) == out.end()) out.push_back(j);
  };
  add(mainentry(module));
  modinfo m;
  char why[TOKENSIZE];
  // If the module cannot be read, its blocks still come in through the sweep, in table order.
  if (modread(i, m, why, sizeof why))
    for (const piece& p : m.pieces) add(pieceentry(module, p));
  for (int j = 0; j < objl; j++)
    if (std::strcmp(obj[j].objname, module) == 0 && (istype(j, "cod") || istype(j, "sta"))) add(j);
  return out;
}

void failed(std::FILE* f, std::FILE* dir, const char* path) {
  std::fprintf(stderr, "\nNOTWRITTEN %s:  P1='%s'\n", TAG, path);
  if (f) std::fclose(f);
  if (dir) std::fclose(dir);
  // libraryfree closes any outfile still set, so a stale pointer would be closed twice.
  libs().outfile = nullptr;
  dos::removeifthere(dos::hostpath(path, false));
}

}  // namespace

int extractmod(int i, const char* path) {
  std::vector<int> list = members(i);
  std::FILE* f = dos::dfopen(path, "wb");
  std::FILE* dir = dos::scratch();
  if (!f || !dir) {
    failed(f, dir, path);
    return 0;
  }
  libs().outfile = f;
  libhead h{};
  h.version = LIBVERSION;
  // Holds the header's place until the offsets are known.
  writehead(h, f);
  for (int j : list) {
    if (!savelib(j, dir)) {
      failed(f, dir, path);
      return 0;
    }
    release(j);
  }
  h.numobj = int16_t(list.size());
  // With entries of 100 and 50 bytes, this is 26 + 150 = 176.
  h.pobj = int32_t(std::ftell(f));
  std::rewind(dir);
  for (int c; (c = std::fgetc(dir)) != EOF;) std::fputc(c, f);
  h.plst = int32_t(std::ftell(f));
  h.lenlst = 0;
  std::fclose(dir);
  std::fseek(f, 0, SEEK_SET);
  writehead(h, f);
  libs().outfile = nullptr;
  if (std::ferror(f) || std::fclose(f) != 0) {
    failed(nullptr, nullptr, path);
    return 0;
  }
  return int(list.size());
}

}  // namespace krel
