#include "driver/files.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/run.h"
#include "library/release.h"
#include "library/load.h"
#include "library/mtbuf.h"
#include "platform/files.h"
#include "platform/guard.h"
#include "support/clib.h"
#include "support/msg.h"

namespace krel {

void quit(int code) {
  flushretained();
  if (code == 1) code = run().failcode;
  if (code != 0)
    dos::dropstaged();
  else
    dos::unstage();
  dos::unlockrun();
  run().failedfile.clear();
  if (const char* name = run().uncommitted) {
    // a --commit run that fails on the way ends here
    std::fflush(stdout);
    std::fprintf(stderr, "krel: %s.krl left as it was: the run failed\n", name);
  }
  if (run().onquit) run().onquit(code);
  std::exit(code);
}

void sysfail(const char* fname, const std::string& why) {
  if (run().failedfile == fname) return;
  run().failedfile = fname;
  std::fflush(stdout);
  std::fprintf(stderr, "krel: %s: %s\n", fname, why.c_str());
}

namespace {
// name.ext: the base name may be a path of any length
std::string withext(const char* name, const char* ext) { return *ext ? std::string(name) + "." + ext : name; }
}  // namespace

std::FILE* fo(const char* name, const char* ext, const char* type, int16_t msg) {
  std::string fname = withext(name, ext);
  std::FILE* f = dos::dfopen(fname.c_str(), type);
  if (!f && msg) {
    std::string why = dos::reason();
    std::printf("\nfile %s could not be opened", fname.c_str());
    sysfail(fname.c_str(), why);
    quit(1);
  }
  return f;
}

int16_t fc(std::FILE* f, const char* name, const char* ext) {
  if (dos::dfclose(f) != 0) {
    std::string why = dos::reason();
    std::printf("\nfile %s.%s could not be closed", name, ext);
    sysfail(withext(name, ext).c_str(), why);
    return 0;
  }
  return 1;
}

char* dis2mem(const char* name) {
  std::FILE* f = dos::dfopen(name, "rb");
  if (!f) return nullptr;
  std::fseek(f, 0, SEEK_END);
  long length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  if (length < 0 || length > TEXTMAX) {
    // the loaded text is sized in 16 bits
    std::fclose(f);
    msg1("TOOBIG", "[dis2mem]", name);
    quit(1);
  }
  // TEXTMAX + 4 is 65535, the most the 16-bit size can carry. The extra bytes hold the leading
  // blank, the closing blank and the end zero.
  char* t = static_cast<char*>(rmalloc(uint16_t(length + 4)));
  if (!t) {
    std::fclose(f);
    msg1("MALLOC", "[dis2mem]", "inl");
    return nullptr;
  }
  long n = 0;
  t[n++] = ' ';
  // One byte in, one byte out: line ends become blanks between items, and a zero byte in the file
  // cannot cut the text short.
  for (int c; (c = std::fgetc(f)) != EOF;) t[n++] = (c >= 32 && c <= 126) ? char(c) : ' ';
  // the whole-item searches need a blank behind the last item too
  if (t[n - 1] != ' ') t[n++] = ' ';
  t[n] = 0;
  std::fclose(f);
  return t;
}

int16_t addfile(const char* n, const char* ext) {
  std::FILE* f = nullptr;
  auto length = [](std::FILE* s) {
    std::fseek(s, 0, SEEK_END);
    long l = std::ftell(s);
    std::fseek(s, 0, SEEK_SET);
    return l;
  };
  if (ext[0] == 'n') {
    f = fo(n, "nam", "rb", 1);
    libs().header.numobj = int16_t(run().objtot);
    libs().header.pobj = int32_t(std::ftell(libs().outfile));
  } else if (ext[0] == 'l') {
    f = fo(n, "lst", "rb", 1);
    libs().header.lenlst = int16_t(length(f));
    libs().header.plst = int32_t(std::ftell(libs().outfile));
  } else {
    f = fo(n, "app", "rb", 0);
    if (!f) return 1;
    long total = uint16_t(libs().header.lenlst) + length(f);
    if (total > LISTMAX) {
      // the header holds the list area's length in 16 bits
      fc(f, n, ext);
      msg1("TOOBIG", "[addfile]", withext(n, ext).c_str());
      return 0;
    }
    libs().header.lenlst = int16_t(total);
  }
  // the reports come in large pieces: the stream reads them straight into
  // the spare piece of the library's buffer
  char* buf = sparebuffer();
  for (size_t got; (got = std::fread(buf, 1, SPAREBUFSIZE, f)) > 0;) std::fwrite(buf, 1, got, libs().outfile);
  fc(f, n, ext);
  return 1;
}

}  // namespace krel
