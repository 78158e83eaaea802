#include "fuzz/harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "driver/files.h"
#include "driver/run.h"
#include "library/load.h"
#include "mkobj/mkobj.h"
#include "platform/spawn.h"
#include "platform/guard.h"
#include "format/dirline.h"
#include "format/libhead.h"

namespace krtest::fuzz {

namespace fs = std::filesystem;
using krtest::le16;
using krtest::le32;
using krtest::readfile;
using krtest::uniquedir;
using krtest::writefile;

namespace {

// abort raises a signal, which libFuzzer catches to save the input at hand; a plain exit code
// would not name the property.
void abortbroken(const std::string& what) {
  std::fprintf(stderr, "\nbroken: %s\n", what.c_str());
  std::abort();
}

// Carries the exit code from the quit hook up through the librarian's frames to the catch in
// run().
struct quitting {
  int code;
};

void throwquit(int code) { throw quitting{code}; }

// what a run holds outside its session back to none: its lock, its staged files
void freshstate() { krel::dos::guard_reset(); }

// Three steps up from tests/fuzz/harness.cpp give the root of the tree, where module() finds
// examples at run time.
const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();


// Callers write "return broken(...)", so the rest of a check is skipped even under a hook that
// returns.
void broken(const std::string& what) { onbroken(what); }

// the harness's own directory, removed at the exit
const fs::path& root() {
  static fs::path root;
  if (root.empty()) {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = uniquedir(base, "krfuzz");
    if (root.empty()) abortbroken("no scratch directory");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
  }
  return root;
}

// a fresh directory for one input: the same place every time
fs::path scratch() {
  fs::path w = root() / "w";
  fs::remove_all(w);
  fs::create_directories(w);
  return w;
}

}  // namespace

std::string place(const std::string& name) {
  fs::path p = root() / name;
  fs::create_directories(p);
  return p.string();
}

namespace {

// the library a run wrote, taken as NAME.krl, is updated with an empty
// response file keeping every entry once, and that result is a fixed point
void readback(const bytes& tmp, const std::string& how) {
  // entries() writes a reason only on failure, so an empty text is the sign of success; an empty
  // vector is not, since a library without entries gives one too.
  std::string why;
  std::vector<std::string> first = entries(tmp, &why);
  if (!why.empty()) return broken(how + ": the library written: " + why);
  fs::path d = scratch().parent_path() / "rb";
  fs::remove_all(d);
  fs::create_directories(d);
  writefile(d / "lib.krl", tmp);
  writefile(d / "lib.krp", std::string());
  if (int rc = run(d.string(), {"lib"}); rc != 0)
    return broken(how + ": the library written is refused by an update, exit " + std::to_string(rc));
  bytes second = readfile(d / "lib.tmp");
  std::vector<std::string> kept = entries(second, &why);
  if (!why.empty()) return broken(how + ": the library updated: " + why);
  // The keys leave the offset out and are sorted, so an update may move data and reorder lines and
  // still compare equal here.
  if (kept != first) return broken(how + ": an update with an empty response file changed the entries");
  // The result becomes the input of the second update, and with lib.tmp gone by the rename, the
  // bytes read next can only be the second run's. That comparison is of whole files, offsets
  // included.
  fs::rename(d / "lib.tmp", d / "lib.krl");
  if (int rc = run(d.string(), {"lib"}); rc != 0)
    return broken(how + ": the updated library is refused, exit " + std::to_string(rc));
  if (readfile(d / "lib.tmp") != second) return broken(how + ": a second update did not rewrite the same bytes");
  fs::remove_all(d);
}

// one run on the files of d; the existing library stays as it was, and a
// run that ends well wrote a library that reads back
void checked(const fs::path& d, const std::vector<std::string>& args, const std::string& what) {
  bool had = fs::exists(d / "lib.krl");
  bytes before = had ? readfile(d / "lib.krl") : bytes();
  int rc = run(d.string(), args);
  // Compared before the exit code is looked at, so a run that refuses its input must leave the
  // library alone as well. A nonzero exit is in itself no broken property.
  if (had && readfile(d / "lib.krl") != before) return broken(what + ": the existing library was changed");
  if (rc == 0) readback(readfile(d / "lib.tmp"), what);
}

// Built on the first call and kept. The building uses scratch(), which empties the directory, so a
// target asks for the base before it writes files of its own. A failure here goes straight to
// abortbroken, past any hook, because the input under test has no part in it.
const bytes& baselib() {
  static bytes lib;
  if (lib.empty()) {
    fs::path d = scratch();
    writefile(d / "tax.obj", module("tax"));
    writefile(d / "report.obj", module("report"));
    writefile(d / "lib.krp", std::string("tax.obj\r\nreport.obj\r\n"));
    if (run(d.string(), {"lib"}) != 0) abortbroken("the base library cannot be built");
    lib = readfile(d / "lib.tmp");
  }
  return lib;
}

}  // namespace

void (*onbroken)(const std::string& what) = abortbroken;

// Reads the strict form, with one blank between fields and CR LF after each line. The text in why
// is left untouched on success, so callers pass an empty one.
std::vector<std::string> entries(const bytes& lib, std::string* why) {
  std::vector<std::string> out;
  if (lib.size() < 26) {
    *why = "shorter than a header";
    return out;
  }
  // The header holds the version at 0, the count at 2, the directory's offset at 4, the list's
  // length at 8 and its offset at 10. The count is signed, so one above 32767 turns negative and
  // cannot match the lines counted below.
  int16_t numobj = int16_t(le16(lib, 2));
  uint32_t pobj = le32(lib, 4), lenlst = le16(lib, 8), plst = le32(lib, 10);
  // A library without entries or list passes with both offsets at 26 and a size of 26.
  if (le16(lib, 0) != 21 || pobj < 26 || plst < pobj || plst + lenlst != lib.size()) {
    *why = "header offsets do not fit";
    return out;
  }
  std::string dir(lib.begin() + pobj, lib.begin() + plst);
  int lines = 0;
  for (size_t at = 0; at < dir.size();) {
    size_t end = dir.find("\r\n", at);
    if (end == std::string::npos) {
      *why = "a directory line without CR LF";
      return {};
    }
    std::string line = dir.substr(at, end - at);
    at = end + 2;
    lines++;
    std::vector<std::string> f;
    size_t p = 0;
    // Eight blanks cut off eight fields and the ninth is the rest of the line. Two blanks in a row
    // give an empty field instead of being skipped.
    for (int k = 0; k < 8; k++) {
      size_t q = line.find(' ', p);
      if (q == std::string::npos) {
        *why = "a directory line of fewer than nine fields: " + line;
        return {};
      }
      f.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    f.push_back(line.substr(p));
    // Fields 3 and 4 are the offset and the length. An offset that is no number reads as 0 and is
    // refused as lying before byte 26.
    unsigned long fp = std::strtoul(f[3].c_str(), nullptr, 10), len = std::strtoul(f[4].c_str(), nullptr, 10);
    if (fp < 26 || fp + len > pobj) {
      *why = "data outside the data area: " + line;
      return {};
    }
    std::string key;
    // The bars keep neighbouring fields apart, so that "ab", "c" and "a", "bc" make different
    // keys.
    for (int k = 0; k < 9; k++)
      if (k != 3) key += f[k] + "|";
    key.append(lib.begin() + long(fp), lib.begin() + long(fp + len));
    out.push_back(key);
  }
  if (lines != numobj) {
    *why = "numobj " + std::to_string(numobj) + " but " + std::to_string(lines) + " lines";
    return {};
  }
  // Sorting makes the comparison independent of the directory's order, while entries that occur
  // twice still count twice.
  std::sort(out.begin(), out.end());
  return out;
}


bytes module(const std::string& descname) {
  static std::map<std::string, bytes> built;
  // References into a std::map stay valid when other names are added, so a caller may hold several
  // modules at once.
  bytes& b = built[descname];
  if (b.empty()) {
    std::ifstream in(source / "examples" / (descname + ".desc"));
    std::string desc((std::istreambuf_iterator<char>(in)), {});
    b = mkobj::build(desc);
  }
  return b;
}

int run(const std::string& dir, const std::vector<std::string>& args) {
  // what the options say on stderr too
  krel::dos::muted quiet(1), quieterr(2);
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  freshstate();
  std::vector<std::string> store = {"krel"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int rc;
  try {
    rc = krel::krelmain(int(store.size()), argv.data(), throwquit);
  } catch (const quitting& q) {
    rc = q.code;
  }
  // a run that ended early closed its output files with its session
  freshstate();
  fs::current_path(cwd);
  return rc;
}

void object(const uint8_t* data, size_t size) {
  // Must come before scratch(): the first call builds the base in the same directory.
  const bytes& base = baselib();
  bytes obj(data, data + size);
  fs::path d = scratch();
  writefile(d / "m.obj", obj);
  writefile(d / "lib.krp", std::string("m.obj\r\n"));
  checked(d, {"lib"}, "creating");
  fs::remove(d / "lib.tmp");
  writefile(d / "lib.krl", base);
  checked(d, {"lib"}, "updating");
}

void library(const uint8_t* data, size_t size) {
  bytes lib(data, data + size);
  fs::path d = scratch();
  writefile(d / "lib.krl", lib);
  // The description tax2 under the file name tax.obj gives the run a well-formed module to bring
  // into a library of arbitrary form.
  writefile(d / "tax.obj", module("tax2"));
  writefile(d / "lib.krp", std::string("tax.obj\r\n"));
  checked(d, {"lib"}, "updating");
  fs::remove(d / "lib.tmp");
  writefile(d / "lib.krp", std::string("tax.obj\r\nreport.obj\r\n"));
  checked(d, {"lib", "-"}, "deleting");
}

void text(const uint8_t* data, size_t size) {
  const bytes& base = baselib();
  // The bytes "a", NUL, "b" give the response "a" and the scan list "b". Without a NUL there is no
  // lib.sca at all; with a NUL as the last byte there is an empty one.
  const uint8_t* nul = std::find(data, data + size, uint8_t(0));
  fs::path d = scratch();
  writefile(d / "lib.krl", base);
  writefile(d / "tax.obj", module("tax2"));
  writefile(d / "report.obj", module("report"));
  writefile(d / ".obj", module("report"));  // a module the item ".obj" finds
  writefile(d / "lib.krp", bytes(data, nul));
  if (nul != data + size) writefile(d / "lib.sca", bytes(nul + 1, data + size));
  checked(d, {"lib"}, "updating");
}

namespace {

// the entries of a library as the loader reads them (the header's numobj
// lines, split as a run splits them, texts cut to their fields), each as one text of every field but
// the offset, then its data; empty when a line cannot be read
std::vector<std::string> loaded(const bytes& lib) {
  // More lenient than entries(): runs of blanks, overlong texts and a directory that reaches into
  // the list area are taken as the loader takes them.
  std::vector<std::string> out;
  if (lib.size() < size_t(krel::LIBHEADSIZE)) return out;
  krel::libhead h = krel::libfmt::headdecode(lib.data());
  if (!krel::libfmt::headfits(h, long(lib.size()))) return out;
  size_t at = size_t(h.pobj);
  for (int k = 0; k < h.numobj; k++) {
    // as fgets reads it: up to its LF, at most 99 bytes
    size_t end = at;
    while (end < lib.size() && end - at < size_t(krel::DIRLINESIZE) && lib[end] != '\n') end++;
    // An LF is passed over only when it lies within the limit; a longer line is cut there and its
    // rest is read as the next line.
    bool lf = end < lib.size() && lib[end] == '\n' && end - at < size_t(krel::DIRLINESIZE);
    // The line is handed on as a C string, so whatever follows a NUL in it is not seen.
    std::string line(lib.begin() + long(at), lib.begin() + long(end));
    at = lf ? end + 1 : end;
    std::string f[krel::DIRFIELDS];
    krel::libfmt::dirvalues v;
    if (!krel::libfmt::dirsplit(line.c_str(), f) || krel::libfmt::dirnumbers(f, v)) return {};
    // the texts cut to their fields, as the loader stores them
    auto cut = [](const std::string& t, size_t n) { return t.substr(0, n); };
    // The two numbers are compared as unsigned 16-bit values, so -3 and 65533 are the same.
    std::string key = cut(v.type, krel::DIRTYPEWIDTH) + "|" + cut(v.name, krel::DIRNAMEWIDTH) + "|" +
                      cut(v.objname, krel::DIRNAMEWIDTH) + "|" + std::to_string(uint16_t(v.s)) + "|" +
                      std::to_string(uint16_t(v.symidx)) + "|" + cut(v.date, krel::DIRTIMEWIDTH) + "|" +
                      cut(v.time, krel::DIRTIMEWIDTH) + "|";
    // Data that runs past the end of the file leaves a key of texts alone, so the entry still
    // counts when the two libraries are compared.
    if (size_t(v.fpointer) + size_t(v.len) <= lib.size())
      key.append(lib.begin() + v.fpointer, lib.begin() + v.fpointer + v.len);
    out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void rule(const uint8_t* data, size_t size) {
  bytes lib(data, data + size);
  fs::path d = scratch();
  // the list area is no entry: an update keeps it from NAME.app, as a user keeps it
  bytes list;
  if (lib.size() >= size_t(krel::LIBHEADSIZE)) {
    krel::libhead h = krel::libfmt::headdecode(lib.data());
    if (krel::libfmt::headfits(h, long(lib.size())))
      list.assign(lib.begin() + h.plst, lib.begin() + h.plst + uint16_t(h.lenlst));
  }
  // --commit replaces lib.krl, so the later commands need the input laid out again and the outputs
  // of the one before removed.
  auto fresh = [&] {
    for (const char* f : {"lib.tmp", "lib.nam", "lib.lst", "lib.bak", "lib.krl", "lib.app"}) fs::remove(d / f);
    writefile(d / "lib.krl", lib);
    writefile(d / "lib.krp", std::string());
    if (!list.empty()) writefile(d / "lib.app", list);
  };
  fresh();
  int verify = run(d.string(), {"--verify", "lib"});
  int update = run(d.string(), {"--strict", "lib"});
  // lib.tmp is read only after a run that ended with 0.
  bool kept = update == 0 && loaded(readfile(d / "lib.tmp")) == loaded(lib);
  fresh();
  int commit = run(d.string(), {"--commit", "lib"});
  fresh();
  int link = run(d.string(), {"--link", "lib"});
  // All four results are put in the message, since each rule below ties several together. The
  // rules run one way: --verify may refuse what an update takes. A nonzero exit of --strict other
  // than 1 leaves kept false, which still forbids --verify and --commit to pass, but not --link.
  std::string said = "--verify " + std::to_string(verify) + ", --strict " + std::to_string(update) +
                     (kept ? " keeping every entry" : " not keeping every entry") + ", --commit " +
                     std::to_string(commit) + ", --link " + std::to_string(link);
  // what --verify passes, the others take whole
  if (verify == 0 && (!kept || commit != 0 || link != 0)) return broken("--verify passed: " + said);
  // what an update cannot read, nobody passes
  if (update == 1 && (verify == 0 || commit == 0 || link == 0)) return broken("the update refused it: " + said);
  // what --commit installs links, and is what an update keeps whole
  if (commit == 0 && (link != 0 || !kept)) return broken("--commit installed it: " + said);
}

targetfn target(const std::string& name) {
  if (name == "api") return api;
  if (name == "rule") return rule;
  if (name == "object") return object;
  if (name == "library") return library;
  if (name == "text") return text;
  return nullptr;
}

}  // namespace krtest::fuzz
