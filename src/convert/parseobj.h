// The object module reader: walks the OMF records of one module file and
// puts the symbol table, the constants, the expressions and the p-code of
// every code segment in the places that convertobj prepared. Records are
// used in place in one 4,096-byte input buffer in the object space.
#pragma once
#include <cstdint>

#include "platform/mem.h"

namespace krel {

constexpr uint16_t OBSIZE = 4096;  // the input buffer; no record may be longer
constexpr uint8_t THEADR = 0x80, LHEADR = 0x82, COMENT = 0x88, MODEND = 0x8A, LNAMES = 0x96, SEGDEF = 0x98,
                  FIXUPP = 0x9C, LEDATA = 0xA0;

// reads prgname.obj; 1 when read to its end, 0 after a reported failure
int parse_obj(const char* prgname, uint16_t pbsize);
// a handle on prgname.obj for reading, or -1 after the reader's FOPEN
int parse_open(const char* prgname);
// the record after optr, whole in the input buffer; 0 after a reported failure
dos::farptr nxtorec(int fh, dos::farptr optr);
// these two consume their record and those that belong to it, and return
// the first record they did not consume, or 0 after a reported failure
dos::farptr parse_nam(int fh, dos::farptr optr);
dos::farptr parse_txt(int fh, dos::farptr optr, uint16_t pbsize);

// the contents of fname, read by the caller in one go: the next parse_obj
// of that very name reads its records from there instead of the file (no
// data: forget the image)
void parse_image(const char* fname, const uint8_t* data, uint32_t len);

}  // namespace krel
