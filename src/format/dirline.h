// One directory line: nine fields separated by one blank, ended by CR LF:
//   type name objname offset len s symidx date time
// offset and len unsigned decimal, s and symidx signed decimal; no field is
// empty or holds a blank, CR or LF. The loader reads what older writers
// left too (runs of blanks, the last field up to CR); a line as krel writes
// it has single blanks and is what --verify and --commit's check accept.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace krel {

constexpr int DIRLINESIZE = 99;  // longest directory line read, CR LF included
constexpr int DIRFIELDS = 9;
// the widths a field is read into: type 3, names 11, date and time 8
constexpr size_t DIRTYPEWIDTH = 3, DIRNAMEWIDTH = 11, DIRTIMEWIDTH = 8;

namespace libfmt {

enum dirfield { F_TYPE, F_NAME, F_OBJNAME, F_OFFSET, F_LEN, F_S, F_SYMIDX, F_DATE, F_TIME };

// the values of a line, texts as they stand (not cut to their widths)
struct dirvalues {
  std::string type, name, objname;
  long fpointer;  // 0 .. INT32_MAX
  long len;       // 0 .. 65535
  long s, symidx; // -32768 .. 65535: written signed, read into 16 bits
  std::string date, time;
};

// A field of decimal digits only, a leading '-' allowed where signed, at
// most ten digits, within lo..hi. The one rule for every numeric field.
bool decimal(const std::string& t, bool sign, long lo, long hi, long* v);

// The fields of a line as the loader splits it: blanks before a field are
// skipped, fields 1 to 8 end at a blank, field 9 at CR, LF or the end.
// False when the line ends before the ninth field.
bool dirsplit(const char* line, std::string field[DIRFIELDS]);
// the numeric fields of split fields into v, texts copied: null, or what
// is wrong ("a numeric field is not a decimal number", ...)
const char* dirnumbers(const std::string field[DIRFIELDS], dirvalues& v);
// Is the line (the text before its LF) one krel writes: CR LF, nine fields
// and single blanks, a known type, the widths, lower-case names, the
// numbers? If not, detail says what is wrong.
bool dircheck(const std::string& line, std::string* detail);
// dircheck that also gives the values of a sound line
bool dircheck(const std::string& line, std::string* detail, dirvalues* values);

// the fields of a line to be written, as the entry holds them
struct dirtext {
  const char *type, *name, *objname;
  unsigned long fpointer;
  unsigned len;
  int s, symidx;
  const char *date, *time;
};
// the line krel writes, CR LF included, cut like snprintf to size; the
// length of the whole line
size_t dirformat(char* out, size_t size, const dirtext& v);

}  // namespace libfmt
}  // namespace krel
