// The conversion state of one module. convertobj sets it up, the reader
// (parseobj) fills it, p_bldbuf assembles the p-code buffer from it and
// p_free releases the work buffers. Symbol table, p-code work area and input
// buffer lie in the object space (far pointers); the constant area and the
// expression area are static arrays of this program.
#pragma once
#include <cstdint>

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

extern dos::farptr symb;  // symbol table, in place in the output buffer
extern int16_t symb_cnt;
extern uint8_t* konst;  // constant table, in kbuf
extern int16_t const_cnt;
extern dos::farptr pcode;           // p-code work area
extern dos::farptr pc;              // its next free byte
extern dos::farptr pfunc[MAXFUNC];  // pfunc[k-1]: start of segment k's code; 0 = none
extern int16_t fcount;              // highest code segment started
extern uint8_t* epc;                // next free byte of ecodebuf
extern uint8_t* expr[MAXEXPR];      // expr[j]: start of expression j; null = none
extern int16_t ecount;
extern uint8_t kbuf[KBUFSIZE];
extern uint8_t ecodebuf[ECODESIZE];

// forget the starts of the previous module's segments and expressions
void p_clrstarts();
void p_free();
// the conversion state of a freshly loaded program, the reader's included
void convert_reset();

}  // namespace krel
