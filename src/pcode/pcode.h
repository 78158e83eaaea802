// The p-code buffer, the data of a module's "obj" and "cod" entries, as the
// conversion builds it: a 16-byte header (pchead), the symbol table of
// 16-byte records (vname_desc), the constant table of 16-byte records
// (const_desc), then the code pieces back to back in the order of the
// symbol records that own them. Every reference inside it is a byte offset
// from its start; in memory it starts on a 16-byte boundary. All fields are
// little-endian.
//
// While the run-time side has a module started, konst holds the constant
// table's far address and each record's vcb a far pointer to its control
// record, and every linked code piece begins with a filled 22-byte code
// header.
//
// This is the one description of the layout: the conversion writes it, the
// scan, the name listing, the options that look inside a library and the run-time side read it
// through these names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/mem.h"

namespace krel {

// in memory a buffer begins at a linear address that is a multiple of this
constexpr uint32_t PCALIGN = 16;
constexpr uint32_t pc_align(uint32_t lin) { return (lin + PCALIGN - 1) & ~(PCALIGN - 1); }

// header pchead; filler1 to filler4 (bytes 4 to 11) are 0
constexpr uint16_t PCHEADSIZE = 16;
constexpr uint16_t PCH_KONST = 0;   // 32 bits: the constant table's offset, high word 0
constexpr uint16_t PCH_LENGTH = 12; // the whole buffer, header included
constexpr uint16_t PCH_CHKSUM = 14; // p_chksum over length bytes while this was 0

// symbol record vname_desc; record k lies at PCHEADSIZE + VN_SIZE * k, and
// the records end where the constant table begins (konst)
constexpr uint16_t VN_SIZE = 16;
constexpr uint16_t VN_NAME = 0;      // NUL-terminated; "$..." an expression symbol
constexpr uint16_t VN_NAMESIZE = 11;
constexpr uint16_t VN_SYMTYPE = 11;  // the compiler's symbol type byte
constexpr uint16_t VN_VCB = 12;      // 32 bits: its code's offset (high word 0), or 0

// the symbol types the run-time side acts on
constexpr uint8_t SYM_EXTERN = 0;   // resolved through the host
constexpr uint8_t SYM_STATICS = 2;  // the module's statics block
constexpr char STATICSNAME[] = "STATICS$";  // the statics block the "sta" entry holds

// constant record const_desc, never interpreted here
constexpr uint16_t CONSTSIZE = 16;

// the tables of one module: a conversion never makes more
constexpr int16_t MAXSYMB = 1024;
constexpr int16_t MAXCONST = 512;

// The code header at the start of every code piece (a procedure, a
// function, the statics block), as the compiler wrote it; starting a module
// fills three of its fields and leaves the other bytes alone.
constexpr uint16_t CODEHEAD = 22;
constexpr uint16_t CH_CONTENT = 1;   // 16 bits: the offset where the content after it begins
constexpr uint16_t CH_SYMPARA = 4;   // 16 bits: the paragraph of the symbol table
constexpr uint16_t CH_PLANKTON = 14; // far pointer: the interpreter's entry

// the length of a header and n symbol records: the start of the constant
// table of a buffer with n symbols
constexpr uint32_t pc_symsize(uint32_t n) { return PCHEADSIZE + uint32_t(VN_SIZE) * n; }
// the symbol records before a constant table at konst
constexpr int pc_records(uint16_t konst) { return konst > PCHEADSIZE ? (konst - PCHEADSIZE) / VN_SIZE : 0; }

// the words of n bytes xored, an odd last byte as the low byte of a word:
// over a whole buffer whose chksum field was 0 that is the field; over the
// finished buffer, 0
uint16_t pc_chksum(const uint8_t* b, size_t n);

// record k of a started buffer as the host sees it in vname: addressed
// from the buffer's own segment
inline dos::farptr pc_segrecord(dos::farptr buf, int k) {
  return dos::mkfp(dos::fpseg(buf), uint16_t(pc_symsize(uint32_t(k))));
}

// The accessors hand the caller's place on to the memory's checks, so that
// a report names the code that read, not this header.
#ifdef KREL_CHECKED_MEM
#define KREL_PASSCALLER , caller
#else
#define KREL_PASSCALLER
#endif

inline uint16_t pc_konst(dos::farptr buf KREL_CALLER) { return dos::rd16(dos::fpadd(buf, PCH_KONST) KREL_PASSCALLER); }
inline uint16_t pc_length(dos::farptr buf KREL_CALLER) { return dos::rd16(dos::fpadd(buf, PCH_LENGTH) KREL_PASSCALLER); }

// symbol record k of the buffer at buf
inline dos::farptr pc_record(dos::farptr buf, uint32_t k) { return dos::fpadd(buf, int32_t(pc_symsize(k))); }
inline uint8_t vn_symtype(dos::farptr rec KREL_CALLER) { return dos::rd8(dos::fpadd(rec, VN_SYMTYPE) KREL_PASSCALLER); }
// the low word of vcb: the code offset, 0 for none
inline uint16_t vn_code(dos::farptr rec KREL_CALLER) { return dos::rd16(dos::fpadd(rec, VN_VCB) KREL_PASSCALLER); }
// the whole vcb: a far pointer while the module is started
inline dos::farptr vn_vcb(dos::farptr rec KREL_CALLER) { return dos::rd32(dos::fpadd(rec, VN_VCB) KREL_PASSCALLER); }
// the name, cut to its field, into a buffer of VN_NAMESIZE + 1 bytes
inline void vn_name(char* out, dos::farptr rec KREL_CALLER) {
  dos::get(out, dos::fpadd(rec, VN_NAME), VN_NAMESIZE KREL_PASSCALLER);
  out[VN_NAMESIZE] = 0;
}

}  // namespace krel
