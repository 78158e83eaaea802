// The conversion state of one module. convertobj sets it up, the reader
// (parseobj) fills it, p_bldbuf assembles the p-code buffer from it and
// p_free releases the work buffers. Symbol table, p-code work area and input
// buffer lie in the object space (far pointers); the constant area and the
// expression area are static arrays of this program.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "pcode/pcode.h"
#include "platform/mem.h"

namespace krel {

constexpr int MAXFUNC = 1024;  // pfunc slots, one of them for the end mark
constexpr int MAXEXPR = 1022;  // expr slots, one of them for the end mark
constexpr uint16_t KBUFSIZE = MAXCONST * CONSTSIZE;
// more than any output buffer can hold after its header and one symbol
constexpr uint32_t ECODESIZE = 65520;
// a vcb byte carries the segment index or the expression number
constexpr uint16_t MAXCODESEG = 255;
constexpr int16_t MAXEXPRSYM = 255;
constexpr uint16_t MAXSEGIDX = 1023;

constexpr int READNAMESIZE = 260;     // the file name an image was read for
constexpr uint32_t OBJFILEMAX = 0xFFE0;  // the longest object file: 65,504 bytes

// One module's conversion, with its reader's records. A run of the
// librarian owns it.
struct conversion {
  dos::farptr symb = 0;  // symbol table, in place in the output buffer
  int16_t symb_cnt = 0;
  uint8_t* konst = nullptr;  // constant table, in kbuf
  int16_t const_cnt = 0;
  dos::farptr pcode = 0;            // p-code work area
  dos::farptr pc = 0;               // its next free byte
  dos::farptr pfunc[MAXFUNC] = {};  // pfunc[k-1]: start of segment k's code; 0 = none
  int16_t fcount = 0;               // highest code segment started
  uint8_t* epc = nullptr;           // next free byte of ecodebuf
  uint8_t* expr[MAXEXPR] = {};      // expr[j]: start of expression j; null = none
  int16_t ecount = 0;

  // the reader (convert/parseobj.h)
  dos::farptr obuff = 0;  // the input buffer
  uint16_t oblen = 0;     // bytes of the file it holds; 0 before the first fill
  uint16_t snamlen = 0, cnamlen = 0;
  uint16_t symbnam = 0, constnam = 0, exprnam = 0;  // name indices of the three segments
  uint16_t symbidx = 0, constidx = 0, expridx = 0;  // their segment indices; 0 = none
  // the first byte of the module file the conversion read (the type of its
  // first record), or -1 when it read none; every object module begins with
  // THEADR or LHEADR
  int16_t firstrec = -1;
  // a file image handed over by parse_image; used by one parse_obj at most
  struct {
    char name[READNAMESIZE];
    const uint8_t* data;
    uint32_t len, pos;
    bool armed, active;
  } image{};

  // The work buffers, apart from the rest: zero pages from the system,
  // touched only where a conversion uses them (a check never does)
  struct buffers {
    uint8_t kbuf[KBUFSIZE];
    uint8_t ecodebuf[ECODESIZE];
    uint8_t file[OBJFILEMAX];  // the object file obj2lib reads whole (convert/kern.h)
  };
  std::unique_ptr<buffers, decltype(&std::free)> bufs{static_cast<buffers*>(std::calloc(1, sizeof(buffers))),
                                                      &std::free};
};
// the conversion of the run this thread runs in
conversion& cv();

// forget the starts of the previous module's segments and expressions
void p_clrstarts();
void p_free();

}  // namespace krel
