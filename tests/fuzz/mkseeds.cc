// Seed corpora of the fuzz targets: object modules from mkobj descriptions,
// libraries krel itself writes from them, response and scan-list texts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include "fuzz/harness.h"
#include "mkobj/mkobj.h"

namespace fs = std::filesystem;
using namespace std::literals;

namespace {

void put(const fs::path& p, const krfuzz::bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// The string is written by its length, so a NUL inside a seed text reaches the file.
void put(const fs::path& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }
// A file that cannot be opened gives an empty result, not an error.
krfuzz::bytes get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return krfuzz::bytes(std::istreambuf_iterator<char>(in), {});
}

// small modules that reach the corners of the reader: several symbols of one
// name, split records, threads, extra segments, raw records
const char* const extra[] = {
    "module twin\nseg A 00*22 01 FF\nseg B 00*22 02 FF\nsym A 1 seg 1\nsym A 1 seg 2\n",
    "module split\nopt ledata 8\nopt fixups 2\nseg P 00*22 01 02 03 04 05 06 07 08 09 FF\nsym P 1 seg 1\n"
    "const num 1.5 4 1\n",
    "module thr\nopt thread\nopt emptyname\nopt pad 5\nseg Q 00*22 AA FF\nsym Q 1 seg 1\nsym X 0 ext\n",
    "module rev\nopt reverse\nseg R1 00*22 01 FF\nseg R2 00*22 02 FF\nsym R1 1 seg 1\nsym R2 3 seg 2\n"
    "extra MORE 01 02\nraw 88 00 A2 01\n",
    "module stat\nseg S 00*22 31 32 FF\nsym STATICS$ 2 seg 1\nsym S$MOD 1\n",
    "module nomod\nopt nomodend\nseg N 00*22 FF\nsym N 1 seg 1\n",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkseeds DIR\n");
    return 2;
  }
  fs::path out = argv[1];
  for (const char* t : {"object", "library", "text", "rule", "api"}) fs::create_directories(out / t);
  std::vector<std::pair<std::string, krfuzz::bytes>> mods;
  for (const char* d : {"tax", "tax2", "report"}) mods.push_back({d, krfuzz::module(d)});
  for (const char* desc : extra) {
    krfuzz::bytes b = mkobj::build(desc);
    std::string name = std::string(desc).substr(7, std::string(desc).find('\n') - 7);
    mods.push_back({name, b});
  }
  for (auto& [name, b] : mods) put(out / "object" / (name + ".obj"), b);

  // libraries: each module alone, all together, with a scan list, updated
  fs::path w = fs::temp_directory_path() / "krelseeds";
  fs::remove_all(w);
  fs::create_directories(w);
  auto build = [&](const std::string& resp, const std::string& sca, const std::string& seed) {
    for (auto& [name, b] : mods) put(w / (name + ".obj"), b);
    put(w / "lib.krp", resp);
    if (!sca.empty()) put(w / "lib.sca", sca);
    else fs::remove(w / "lib.sca");
    if (krfuzz::run(w.string(), {"lib"}) == 0) {
      put(out / "library" / seed, get(w / "lib.tmp"));
      fs::rename(w / "lib.tmp", w / "lib.krl");
    }
  };
  std::string all;
  for (auto& [name, b] : mods) {
    if (name == "tax2") continue;
    fs::remove(w / "lib.krl");
    build(name + ".obj\r\n", "", name + ".krl");
    all += name + ".obj\r\n";
  }
  fs::remove(w / "lib.krl");
  build(all, "", "all.krl");
  build("tax.obj\r\n", "", "all-updated.krl");
  fs::remove(w / "lib.krl");
  build("tax.obj report.obj\r\n", "report.obj\r\n", "scanned.krl");
  fs::remove(w / "lib.krl");
  build("", "", "empty.krl");
  // the libraries again for the rule that the readers agree
  for (const fs::directory_entry& e : fs::directory_iterator(out / "library"))
    fs::copy_file(e.path(), out / "rule" / e.path().filename());
  // and one larger than the object space of a check, whose links must make
  // room: 48 modules of 2.5 to 3 KB
  fs::remove(w / "lib.krl");
  fs::remove(w / "lib.sca");
  std::string resp;
  for (int k = 0; k < 48; k++) {
    char desc[256], name[16];
    std::snprintf(name, sizeof name, "big%02d", k);
    std::snprintf(desc, sizeof desc,
                  "module %s\nseg P%02d 00*22 5A*%d FF\nseg STATICS 00*22 31 32 FF\nsym MAIN 1\n"
                  "sym P%02d 1 seg 1\nsym STATICS$ 2 seg 2\n",
                  name, k, 2500 + 11 * k, k);
    put(w / (std::string(name) + ".obj"), mkobj::build(desc));
    resp += std::string(name) + ".obj\r\n";
  }
  put(w / "lib.krp", resp);
  if (krfuzz::run(w.string(), {"lib"}) == 0) put(out / "rule" / "big.krl", get(w / "lib.tmp"));
  fs::remove_all(w);

  // after a NUL byte, the scan list
  const std::string_view texts[] = {
      "tax.obj\r\nreport.obj\r\n"sv,
      "tax\r\n"sv,
      "tax.obj\r\n\0tax.obj\r\n"sv,
      "report.obj tax.obj\0report.obj\r\n"sv,
      ".obj\r\n"sv,
      "tax.xyz report.lst\r\n"sv,
      "averyverylongname.obj\r\n"sv,
      "tax.obj tax.obj\r\n"sv,
  };
  int n = 0;
  for (std::string_view t : texts) put(out / "text" / ("t" + std::to_string(n++)), std::string(t));

  // calls of the public library: each is a name, a type, the call and its
  // arguments (see apitarget.cpp); 0 registers the library, 6 links, 11
  // calls, 2 and 3 find and get, 4 and 5 start and shut down, 7 releases,
  // 1 unloads, 8 asks for room
  const std::vector<std::vector<uint8_t>> calls = {
      {0, 0, 0, 1, 1, 0, 6, 1, 0, 11, 1, 0, 2, 1, 0, 7, 3, 0, 0, 0, 1, 1},
      {0, 0, 0, 1, 1, 0, 3, 1, 0, 4, 3, 0, 1, 0, 5, 3, 0, 1, 0, 4, 3, 0, 1, 0, 7, 3, 0},
      {0, 0, 0, 1, 0, 1, 3, 0, 0, 11, 0, 0, 8, 0xFF, 0xFF, 1, 0, 0, 11, 1, 0, 13, 12},
      {0, 0, 0, 1, 1, 0, 17, 0, 1, 0, 18, 1, 0, 12, 3, 0, 8, 2, 0, 4, 2, 0},
      {0, 0, 0, 1, 0, 0, 14, 1, 0, 0, 14, 0, 1, 0, 15, 1, 1, 0, 0, 16, 0, 0x10, 0, 0, 0, 16, 1},
  };
  n = 0;
  for (const std::vector<uint8_t>& c : calls) put(out / "api" / ("c" + std::to_string(n++)), krfuzz::bytes(c));
  return 0;
}
