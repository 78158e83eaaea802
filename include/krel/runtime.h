/*
 * krel run-time library: what a p-code interpreter links to load procedures
 * from krel libraries on their first call.
 *
 * The host interpreter hands its operations to krel_c_main once. From then
 * on the library's hooks stand in its handler table in front of its own
 * procedure- and function-call handlers: a callee without code is linked
 * through the host's link procedure "_D_C_UNDEF" and the call instruction
 * is run again; a call of library code is counted while it runs, so that
 * code in use is never released.
 *
 * Everything the library addresses lies in its emulated 1 MiB real-mode
 * memory, by far pointers (segment in the high word, offset in the low):
 * the object space holding the loaded entries, the host's control records,
 * its evaluation stack and handler table. krel_mem gives a host access.
 *
 * Every function reports a failure by its result and one message through
 * the diagnostics callback (standard output until krel_ondiag sets one);
 * none ends the process. A call that met a memory access outside what the
 * library's memory holds makes no more accesses, says MEMFAULT (tag
 * "[runtime]", P1 the operation) and fails; the next call starts afresh.
 * One thread; the library keeps one state.
 */
#ifndef KREL_RUNTIME_H
#define KREL_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KREL_RUNTIME_VERSION "2.2.0"

/* A far pointer into the library's memory; 0 is null. */
typedef uint32_t krel_far;
#define KREL_FAR(seg, off) (((krel_far)(uint16_t)(seg) << 16) | (uint16_t)(off))

/* The registers of a near routine of the host's code segment: DS:DI the top
 * of the evaluation stack, ES:SI the call instruction's operand (its
 * argument count), AX the result. */
typedef struct krel_regs {
  uint16_t ax, si, di, ds, es;
} krel_regs;
typedef void (*krel_near)(krel_regs* r);

/* Layout of the records at the boundary (byte offsets). */
enum {
  KREL_SE_SIZE = 14,   /* evaluation stack entry: type, sf2, sf3, 8 data bytes */
  KREL_SE_DATA = 6,    /* a callee's entry: far pointer to its vcontrol here */
  KREL_VC_SIZE = 16,   /* vcontrol, a symbol's control record */
  KREL_VC_VNAME = 8,   /* far pointer to the symbol's name record */
  KREL_VC_CODE = 12,   /* far pointer to its code; 0 while not linked */
  KREL_VN_SIZE = 16,   /* name record: name (11 bytes), symtype, vcb */
  KREL_VN_SYMTYPE = 11,
  KREL_VN_VCB = 12,
  KREL_HT_DO = 0x4E,   /* handler table: word of the procedure-call handler */
  KREL_HT_FUNC = 0x52, /* word of the function-call handler */
  KREL_PLANKTON_HT = 0x54 /* word of PLANKTON's code: the handler table's offset */
};

/* The host's operations. Those left null keep the library's own: empty
 * routines, bset and xalloc/xfree on the library's memory. */
typedef struct krel_hostops {
  krel_far (*get_sym)(const char* name); /* _get_sym: the host's vcontrol for a name */
  void (*putsym)(krel_far vc);           /* _putsym: the callee of the next xdo */
  void (*putq)(uint16_t v);              /* _putq: pushed right after the callee */
  void (*putc)(const char* s);           /* _putc: a string argument */
  void (*xdo)(int16_t n);                /* _xdo: call the pushed callee, n arguments */
  void (*bset)(krel_far p, uint8_t v, uint16_t n);
  krel_far (*xalloc)(uint16_t size);
  void (*xfree)(krel_far p);
  krel_near do0;      /* _0DO, the host's procedure-call handler */
  krel_near func0;    /* _0FUNC, its function-call handler */
  krel_far plankton;  /* PLANKTON's entry address */
  uint16_t dseg;      /* the default data segment, holding the handler table */
  /* the code offset at which a near routine is linked into the host: its
   * own handlers and the library's krel_DO0 and krel_FUNC0 */
  uint16_t (*codeoff)(krel_near f);
} krel_hostops;

/* Receives every message: code, tag and detail, and the whole line as
 * standard output would show it ("\nCODE [tag]:  detail"). */
typedef void (*krel_diag)(void* ctx, const char* code, const char* tag, const char* detail, const char* line);

/* Where messages go from now on; NULL: standard output. */
void krel_ondiag(krel_diag f, void* ctx);

/* Start-up, once (again only after krel_shutdown): attaches the host's
 * operations (NULL: none, the hooks stay out), installs the hooks into the
 * host's handler table, and takes an object space of kilobytes (1 to 640;
 * half the largest free block when that much is not free). The host's
 * segments (data segment, PLANKTON) come from krel_dosalloc before it.
 * 1, or 0 after a message. */
int krel_c_main(const krel_hostops* ops, uint16_t kilobytes);

/* Shut-down: every library unloaded, the host detached, the library's
 * memory (the host's blocks in it too) and tables given back, ready for
 * another krel_c_main. 0 when a library still has code in use (reported):
 * then nothing more is undone. */
int krel_shutdown(void);

/* The hook entries to link into the host's code segment: the host's
 * dispatcher calls them when its handler table says so. They link a callee
 * without code (SI then back on the call instruction, AX 0: run it again)
 * and count calls of library code, then call the host's own handler. */
void krel_DO0(krel_regs* r);
void krel_FUNC0(krel_regs* r);

/* Registers a library file (".krl" added when the name has no extension)
 * and reads its directory: its library number (1 for the first), or 0. The
 * name may be a path of any length: the limits of a name apply to its last
 * part, and the file is registered under the whole path. */
int krel_loadnam(const char* filename);

/* Unloads library l with all its entries: the number of libraries before
 * the call, or 0 when an entry of it is still in use (nothing removed). */
int krel_unloadlib(int l);

/* The index of the entry of that type ("obj", "cod", "sta") and name, or
 * -1. Indices go stale whenever the table is re-sorted: by every call that
 * loads, links, registers or unloads. */
int krel_findobj(const char* type, const char* name);

/* Entry i loaded into the object space (getobj): its index after the load
 * (the load may re-sort the table), or -1 after a message. */
int krel_getobj(const char* type, const char* name);

/* Starts loaded entry j (p_init): the first start of its module resolves
 * the module's names through get_sym, makes its control records and runs
 * its statics through xdo. 1, or 0 after a message. */
int krel_p_init(int j);

/* Shuts linked entry j down (p_term) before its data is freed. 1, or 0. */
int krel_p_term(int j);

/* The link procedure's work for a host: loads the "cod" entry of name,
 * starts it, marks it linked and returns the address of the procedure's
 * code (to store in the host's vcontrol), or 0 after a message. */
krel_far krel_link(const char* name);

/* Releases entry i's data (release): a linked procedure is shut down first.
 * 1 when released or not loaded, 0 when its code is in use. */
int krel_release(int i);

/* Memory pressure: a block of t1 x t2 bytes (below 65,535) in the object
 * space for the host's own data (rcalloc). While the object space cannot
 * give it, loaded entries are released one after another in table order
 * (code in use stays) and it is tried again. 0 after a message when even
 * that does not make room. The block is not cleared; krel_ofree gives it
 * back, as it gives back a block of krel_omalloc (no release policy). */
krel_far krel_rcalloc(uint16_t t1, uint16_t t2);
krel_far krel_omalloc(uint16_t size);
void krel_ofree(krel_far p);

/* The free bytes of the object space (ototal), and its size. */
int32_t krel_ototal(void);
int32_t krel_osize(void);

/* What a host may know of entry i (copies; 0 when i is out of range). */
typedef struct krel_entry {
  char type[4];
  char name[12];
  char objname[12];
  uint16_t len;    /* bytes of data */
  uint16_t usage;  /* links and running calls holding its code */
  uint16_t symidx;
  uint16_t file;   /* its library number */
  krel_far p;      /* its data when loaded, else 0 */
} krel_entry;
int krel_objl(void); /* entries in the table */
int krel_objinfo(int i, krel_entry* e);

/* The module that holds procedure name (locateobj): its name into objn (at
 * least 11 bytes); the name itself when no "cod" entry has it. */
void krel_locateobj(const char* name, char* objn);

/* The host's view of the library's memory: n bytes at p as a pointer (NULL
 * when they leave the 1 MiB), and blocks of it for the host's own records,
 * stack and code (whole 16-byte paragraphs, offset 0; 0 when none is free). */
uint8_t* krel_mem(krel_far p, size_t n);
krel_far krel_dosalloc(uint32_t bytes);
void krel_dosfree(krel_far p);

#ifdef __cplusplus
}
#endif

#endif
