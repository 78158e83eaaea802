// krelfloor: the floors krelbench times beside each row, linked statically
// as krel is.
//   krelfloor                  does nothing: the cost of starting a program
//   krelfloor copy OUT FILE... the files into OUT, one copy_file_range each,
//                              the least any tool that writes them can do
//   krelfloor write OUT FILE...  the files into OUT through a buffer, read
//                              and write: the least any tool that changes
//                              their bytes on the way can do
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 0;
  bool through = std::strcmp(argv[1], "write") == 0;
  if ((!through && std::strcmp(argv[1], "copy") != 0) || argc < 4) return 2;
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  static char buf[1 << 16];
  for (int k = 3; k < argc; k++) {
    int in = ::open(argv[k], O_RDONLY);
    if (through) {
      for (ssize_t c; (c = ::read(in, buf, sizeof buf)) != 0;)
        if (c < 0 || ::write(out, buf, size_t(c)) != c) return 1;
      ::close(in);
      continue;
    }
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) return 1;
    for (off_t left = st.st_size; left > 0;) {
      ssize_t c = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
      if (c <= 0) return 1;
      left -= c;
    }
    ::close(in);
  }
  return ::close(out) == 0 ? 0 : 1;
}
