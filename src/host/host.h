// The boundary to the host p-code interpreter that links the run-time side.
// The host attaches its routines once (attach); until then the stand-alone
// placeholders stand in: empty routines, and _xalloc/_xfree on the DOS
// allocation service so that a control record still has a far address.
//
// The records of the boundary live in emulated memory and are read and
// written field by field at far addresses. Texts cross the boundary as
// native NUL-terminated strings: the system's own texts are native, and a
// host copies what it keeps.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "pcode/pcode.h"
#include "platform/bind.h"
#include "platform/mem.h"

namespace krel::host {

// evaluation stack entry: type, sf2, sf3, then 8 bytes of data; a callee's
// entry holds the far pointer to its vcontrol in the first 4 data bytes
constexpr uint16_t SE_TYPE = 0;
constexpr uint16_t SE_SF2 = 2;
constexpr uint16_t SE_SF3 = 4;
constexpr uint16_t SE_DATA = 6;
constexpr uint16_t SE_SIZE = 14;

// a symbol's control record
constexpr uint16_t VC_VCBF1 = 0;
constexpr uint16_t VC_VCBF2 = 2;
constexpr uint16_t VC_VDB = 4;    // far pointer
constexpr uint16_t VC_VNAME = 8;  // far pointer to the symbol's vname_desc
constexpr uint16_t VC_CODE = 12;  // far pointer to its code, null while not linked
constexpr uint16_t VC_SIZE = 16;

// the symbol record a control record's vname points at: the p-code
// buffer's vname_desc, whose vcb holds the far pointer to the vcontrol
// while the module is started
using krel::VN_NAME;
using krel::VN_NAMESIZE;
using krel::VN_SIZE;
using krel::VN_SYMTYPE;
using krel::VN_VCB;

// the host's link procedure, which the hooks call for a callee without code
constexpr char LINKPROC[] = "_D_C_UNDEF";

// a block of whole paragraphs (at least one) from the allocation service,
// or 0: the memory of control records when no host allocator is attached
dos::farptr dosblock(uint16_t size);
void dosrelease(dos::farptr p);

// the handler table in the default data segment: 16-bit code offsets
constexpr uint16_t HT_DO = 0x4E;
constexpr uint16_t HT_FUNC = 0x52;
// the byte of PLANKTON's machine code that holds the handler table's offset
constexpr uint16_t PLANKTON_HT = 0x54;

// the registers a near routine of the host's code segment is entered with
// and leaves behind
struct regset {
  uint16_t ax, si, di, ds, es;
};

// Registers stored as one record, AX to DS in one store where the words lie
// in that order: the record is read whole on every hooked call, and a read
// of it after stores of its words one by one would wait for them. Any
// record of five such words (the boundary's too).
template <class R>
inline void setregs(R& r, uint16_t ax, uint16_t si, uint16_t di, uint16_t ds, uint16_t es) {
  static_assert(sizeof(R) == 10);
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w = uint64_t(ax) | uint64_t(si) << 16 | uint64_t(di) << 32 | uint64_t(ds) << 48;
    std::memcpy(&r, &w, sizeof w);
    std::memcpy(reinterpret_cast<char*>(&r) + sizeof w, &es, sizeof es);
  } else {
    r = {ax, si, di, ds, es};
  }
}

// a near routine of the host's code segment: it takes and gives its
// values in reg
using nearfn = void (*)();

// The host's routines, attached in one piece.
struct hostops {
  void* ctx;                                 // the attacher's own, for its routines (ctx())
  dos::farptr (*getsym)(const char* name);   // the host's vcontrol for a name
  void (*putsym)(dos::farptr vc);            // push the callee of the next xdo
  void (*putq)(uint16_t v);                  // push right after the callee
  void (*putstr)(const char* s);             // push a string argument
  void (*xdo)(int16_t n);                    // call the pushed callee with n arguments
  void (*bset)(dos::farptr p, uint8_t v, uint16_t n);
  dos::farptr (*xalloc)(uint16_t size);
  void (*xfree)(dos::farptr p);
  nearfn do0;             // _0DO, the host's procedure-call handler
  nearfn func0;           // _0FUNC, its function-call handler
  dos::farptr plankton;   // entry address of PLANKTON
  uint16_t dseg;          // the default data segment
  uint16_t (*codeoff)(nearfn f);  // code offset of a near routine linked into the host
};

// One session's boundary: the host attached (the placeholders until one
// is) and the registers of its near routines.
struct link {
  hostops ops;
  bool attached = false;
  regset reg{};
  link();  // the stand-alone placeholders
};
// the registers of the session this thread runs in; inline, as every
// hooked call passes them back and forth
inline regset& reg() { return bound().host->reg; }

// Attach a host; routines it leaves null keep their placeholders.
void attach(const hostops& h);
bool attached();
void detach();  // back to the stand-alone placeholders, registers cleared
// what the host attached gave as its ctx
inline void* ctx() { return bound().host->ops.ctx; }

dos::farptr _get_sym(const char* name);
void _putsym(dos::farptr vc);
void _putq(uint16_t v);
void _putc(const char* s);
void _xdo(int16_t n);  // the callee is host code: it may link, load, unload
void _bset(dos::farptr p, uint8_t v, uint16_t n);
dos::farptr _xalloc(uint16_t size);
void _xfree(dos::farptr p);
void _0DO();
void _0FUNC();
dos::farptr PLANKTON();  // its entry address; null without a host
uint16_t dseg();
uint16_t codeoff(nearfn f);

}  // namespace krel::host
