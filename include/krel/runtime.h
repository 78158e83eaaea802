/*
 * krel run-time library: what a p-code interpreter links to load procedures
 * from krel libraries on their first call.
 *
 * Sessions. Everything the library keeps belongs to a session: the entry
 * table, the registered libraries and their stream, the object space, the
 * emulated 1 MiB real-mode memory, the host attached, the hooks' counts, the
 * last message. krel_open makes one and krel_close ends it; every other
 * function takes the session first, and so does every routine of the host
 * the library calls. Sessions share nothing. A session is used by one
 * thread at a time; any number of sessions may be used at once, one per
 * thread, and one thread may use several, a call into one from inside a
 * callback of another included.
 *
 * The hooks. After krel_install the library's hooks stand in the host's
 * handler table in front of its own procedure- and function-call handlers:
 * a callee without code is linked through the host's link procedure
 * "_D_C_UNDEF" and the call instruction is run again; a call of library
 * code is counted while it runs, so that code in use is never released.
 *
 * Memory. Everything the library addresses lies in the session's emulated
 * memory, by far pointers (segment in the high word, offset in the low):
 * the object space holding the loaded entries, the host's control records,
 * its evaluation stack and handler table. krel_mem gives the host access.
 *
 * Results. Every function returns a krel_result but krel_version,
 * krel_errstr, krel_errmsg and krel_hostctx, which only tell, and krel_mem,
 * which gives NULL for its failures; values come back through pointer
 * arguments, which a failure leaves as they were. Every failure
 * has one code and one message ("CODE [tag]:  detail"): the message goes to
 * the session's callback (krel_ondiag) as it is said, and stays the
 * session's last message (krel_errmsg) until the next call. The library
 * writes nothing to standard output or standard error, and nothing it does
 * ends the process.
 *
 * Misuse is a result, not a crash: a NULL session or argument, a session
 * that did not open, an id of another session and a call that the moment
 * does not allow (see Callbacks) give KREL_MISUSE with a message and change
 * nothing; the session stays as usable as before.
 *
 * Callbacks. The library calls the host's routines (krel_hostops) and the
 * diagnostics callback from inside its own calls. Inside xdo and the host's
 * call handlers (do0, func0) the host's code runs: there every function may
 * be called again (krel_link from the link procedure, krel_DO0 for a call
 * its code makes, krel_loadnam, krel_unloadlib ...) except krel_close.
 * Inside every other routine and the diagnostics callback only the calls
 * that change no entry may be made: krel_mem, krel_dosalloc, krel_dosfree,
 * krel_findobj, krel_objinfo, krel_entries, krel_locateobj, krel_ospace,
 * krel_errmsg and those without a session; the others give KREL_MISUSE.
 *
 * A memory access outside what the session's memory holds is never made: the
 * call that met it makes no more accesses, says MEMFAULT (tag "[runtime]",
 * P1 the operation) and gives KREL_MEMFAULT; the next call finds the memory
 * working again.
 */
#ifndef KREL_RUNTIME_H
#define KREL_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "krel/version.h"

/* On every public function: the one kind of symbol the library exports. */
#if defined(_WIN32)
#if defined(KREL_BUILDING_SHARED)
#define KREL_API __declspec(dllexport)
#else
#define KREL_API
#endif
#elif defined(__GNUC__)
#define KREL_API __attribute__((visibility("default")))
#else
#define KREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library linked: KREL_VERSION_NUMBER as it was built. */
KREL_API int krel_version(void);

typedef enum krel_result {
  KREL_OK = 0,
  KREL_NOTFOUND, /* no such entry, library or name; an id whose entry has left the table */
  KREL_NOMEM,    /* the object space, the entry table (930 entries) or the heap is full */
  KREL_INUSE,    /* code that runs or is linked, a module being started: left as it is */
  KREL_BADLIB,   /* a library file that cannot be read as one, or lacks what an entry needs */
  KREL_BADARG,   /* an argument out of its range: a size, a buffer too small, no block */
  KREL_REFUSED,  /* a module's start or shut-down refused: its data are not what it needs */
  KREL_MISUSE,   /* a NULL, a session not open, another session's id, a call not allowed now */
  KREL_MEMFAULT, /* an access outside the session's memory, not made */
  KREL_BADVERSION /* krel_open with a header of another major version */
} krel_result;

/* The result in words ("not found", ...); any value, out of range too. */
KREL_API const char* krel_errstr(krel_result r);

typedef struct krel_session krel_session;

/* A far pointer into the session's memory; 0 is null. */
typedef uint32_t krel_far;
#define KREL_FAR(seg, off) (((krel_far)(uint16_t)(seg) << 16) | (uint16_t)(off))

/* An entry's identity in its session: given when the entry joins the table,
 * kept through every sort of it, never given to another entry; 0 is none. */
typedef uint64_t krel_id;

/* The registers of a near routine of the host's code segment: DS:DI the top
 * of the evaluation stack, ES:SI the call instruction's operand (its
 * argument count), AX the result. The host's call handlers and the
 * library's krel_DO0 and krel_FUNC0 are near routines. */
typedef struct krel_regs {
  uint16_t ax, si, di, ds, es;
} krel_regs;
typedef krel_result (*krel_near)(krel_session* s, krel_regs* r);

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
 * routines, bset and xalloc/xfree on the session's memory. */
typedef struct krel_hostops {
  void* ctx;                                            /* the host's own, see krel_hostctx */
  krel_far (*get_sym)(krel_session* s, const char* name); /* _get_sym: the host's vcontrol for a name */
  void (*putsym)(krel_session* s, krel_far vc);         /* _putsym: the callee of the next xdo */
  void (*putq)(krel_session* s, uint16_t v);            /* _putq: pushed right after the callee */
  void (*putc)(krel_session* s, const char* str);       /* _putc: a string argument */
  void (*xdo)(krel_session* s, int16_t n);              /* _xdo: call the pushed callee, n arguments */
  void (*bset)(krel_session* s, krel_far p, uint8_t v, uint16_t n);
  krel_far (*xalloc)(krel_session* s, uint16_t size);
  void (*xfree)(krel_session* s, krel_far p);
  krel_near do0;   /* _0DO, the host's procedure-call handler */
  krel_near func0; /* _0FUNC, its function-call handler */
  /* the code offset at which a near routine is linked into the host: its
   * own handlers and the library's krel_DO0 and krel_FUNC0 */
  uint16_t (*codeoff)(krel_session* s, krel_near f);
} krel_hostops;

/* Receives every message: code, tag and detail, and the whole line as
 * the command line would print it ("\nCODE [tag]:  detail"). */
typedef void (*krel_diag)(void* ctx, const char* code, const char* tag, const char* detail, const char* line);

/* Opens a session: the host's operations attached (ops NULL: none; the
 * host's routines and hooks stay out) and an object space of kilobytes (1
 * to 640; half the largest free block of the session's memory when that
 * much is not free) taken first in the session's memory. version is
 * KREL_VERSION_NUMBER of the header the host was built with: another major
 * version is refused (KREL_BADVERSION, *s NULL). Whenever the memory for a
 * session can be had, *s is one, on failure too: then krel_errmsg says why,
 * every call but krel_errmsg and krel_close gives KREL_MISUSE, and
 * krel_close frees it. */
KREL_API krel_result krel_open(int version, const krel_hostops* ops, uint16_t kilobytes, krel_session** s);

/* Ends the session and sets *s to NULL: every library, entry and block of
 * its memory goes, and a pointer from krel_mem points nowhere. Not inside
 * a callback of the session (KREL_MISUSE). The handle itself is kept for a
 * later krel_open to take again: a copy of it used after the close gives
 * KREL_MISUSE ("the session is closed"), until an open takes that handle,
 * from when on it is that new session's. */
KREL_API krel_result krel_close(krel_session** s);

/* The message of the session's last call when it failed, "" when it
 * succeeded; "CODE [tag]:  detail", valid until the next call. For a NULL
 * session a text saying so. */
KREL_API const char* krel_errmsg(const krel_session* s);

/* Where messages go as they are said; NULL: nowhere but krel_errmsg. */
KREL_API krel_result krel_ondiag(krel_session* s, krel_diag f, void* ctx);

/* The ctx of the host's operations given at krel_open (NULL without). */
KREL_API void* krel_hostctx(const krel_session* s);

/* Installs the hooks into the host's handler table: the word at byte 0x54
 * of PLANKTON's code (at plankton) is the table's offset in the data
 * segment dseg; the words of the DO and FUNC handlers get the code offsets
 * of krel_DO0 and krel_FUNC0 (codeoff). PLANKTON is stored into every code
 * header a start fills. Once per session, after its segments are made
 * (krel_dosalloc); without a host KREL_MISUSE. */
KREL_API krel_result krel_install(krel_session* s, krel_far plankton, uint16_t dseg);

/* The hook entries to link into the host's code segment: the host's
 * dispatcher calls them when its handler table says so. They link a callee
 * without code (SI then back on the call instruction, AX 0: run it again)
 * and count calls of library code, then call the host's own handler. */
KREL_API krel_result krel_DO0(krel_session* s, krel_regs* r);
KREL_API krel_result krel_FUNC0(krel_session* s, krel_regs* r);

/* Registers a library file and reads its directory; its library number
 * (1 for the first) into *lib. The name is opened as given (".krl" added
 * when its last component has no extension), of any length, and every
 * entry's data is read from that same file. A file that is registered
 * already gives its number again, without a second registration. */
KREL_API krel_result krel_loadnam(krel_session* s, const char* filename, int* lib);

/* Unloads library lib with all its entries; KREL_INUSE when an entry of
 * it is in use (nothing removed). Numbers above lib move down by one. */
KREL_API krel_result krel_unloadlib(krel_session* s, int lib);

/* The id of the entry of that type ("obj", "cod", "sta", "lst") and name;
 * of the library registered last when several have it. */
KREL_API krel_result krel_findobj(krel_session* s, const char* type, const char* name, krel_id* id);

/* findobj, and the entry's data loaded into the object space (for a "cod"
 * entry its module's too). */
KREL_API krel_result krel_getobj(krel_session* s, const char* type, const char* name, krel_id* id);

/* Starts loaded "cod" entry id and marks it linked (p_init): the first
 * start of its module resolves the module's names through get_sym, makes
 * its control records and runs its statics through xdo. The use it takes
 * is given back by krel_p_term or krel_release. Starting an entry that is
 * linked already (running or not) changes nothing.
 * A module's control records come from xalloc at its first start and are
 * the same records at every later start (one per symbol, reused, also after
 * its library is unloaded and registered again under the same name); they
 * are never given to xfree, so a pointer to one stays valid, and that
 * symbol's, for the session's life. */
KREL_API krel_result krel_p_init(krel_session* s, krel_id id);

/* Shuts linked entry id down (p_term) and gives its use back: its code
 * leaves the control records, its data stay loaded. An entry that is not
 * linked is KREL_BADARG. */
KREL_API krel_result krel_p_term(krel_session* s, krel_id id);

/* The link procedure's work for a host: loads the "cod" entry of name,
 * starts it and marks it linked, and gives the address of the procedure's
 * code (to store in the host's vcontrol) into *code. A procedure linked
 * already (running or not) gives its code again and changes no count. */
KREL_API krel_result krel_link(krel_session* s, const char* name, krel_far* code);

/* Releases entry id's data (release): a linked procedure is shut down and
 * its use given back first. KREL_OK when released or not loaded,
 * KREL_INUSE when its code runs (or is linked through a module in use). */
KREL_API krel_result krel_release(krel_session* s, krel_id id);

/* Memory pressure: a block of t1 x t2 bytes (below 65,535) in the object
 * space for the host's own data (rcalloc). While the object space cannot
 * give it, loaded entries are released one after another in table order
 * (code in use stays) and it is tried again. The block is not cleared;
 * krel_ofree gives it back, as it gives back a block of krel_omalloc (no
 * release policy). */
KREL_API krel_result krel_rcalloc(krel_session* s, uint16_t t1, uint16_t t2, krel_far* p);
KREL_API krel_result krel_omalloc(krel_session* s, uint16_t size, krel_far* p);
KREL_API krel_result krel_ofree(krel_session* s, krel_far p);

/* The free bytes of the object space (ototal) and its size; either may be
 * NULL. */
KREL_API krel_result krel_ospace(krel_session* s, int32_t* free, int32_t* size);

/* What a host may know of an entry (copies). */
typedef struct krel_entry {
  krel_id id;
  char type[4];
  char name[12];
  char objname[12];
  uint16_t len;    /* bytes of data */
  uint16_t usage;  /* links and running calls holding its code */
  uint16_t symidx;
  uint16_t file;   /* its library number */
  krel_far p;      /* its data when loaded, else 0 */
} krel_entry;

/* The number of entries into *count, and the ids of the first n of them,
 * in table order (by name, type and library), into ids (NULL when n is 0). */
KREL_API krel_result krel_entries(krel_session* s, krel_id* ids, int n, int* count);
KREL_API krel_result krel_objinfo(krel_session* s, krel_id id, krel_entry* e);

/* The module that holds procedure name (locateobj) into objn of n bytes
 * (12 hold any); the name itself when no "cod" entry has it. A buffer too
 * small is KREL_BADARG. */
KREL_API krel_result krel_locateobj(krel_session* s, const char* name, char* objn, size_t n);

/* The token reader offered to a host (gettokenc, gettoken), over the
 * session's library stream, which krel_loadnam leaves at the end of the
 * library's directory: where its list area begins, which a host reads this
 * way (a load of an entry leaves it after the entry's data). gettokenc: the
 * next character that is not a blank into *c (-1 at the end of the file),
 * the blanks after it consumed. gettoken: one token into buf (n bytes with
 * its zero byte), blank-separated when d is ' ', else enclosed in d (a
 * backslash before d stands for d); the white space after it is consumed.
 * A token longer than buf holds is cut (KREL_BADARG), the rest of it read. */
KREL_API krel_result krel_gettokenc(krel_session* s, int* c);
KREL_API krel_result krel_gettoken(krel_session* s, char d, char* buf, size_t n);

/* The run-time list text (objlst): one section per library, "#", the
 * library number as one byte, and the host's text for it; the sections in
 * library order, kept in step with krel_unloadlib. krel_setlist sets the
 * text of library lib's section (no "#" in it; "" drops the section);
 * krel_list gives the whole text, valid until the next call. */
KREL_API krel_result krel_setlist(krel_session* s, int lib, const char* text);
KREL_API krel_result krel_list(krel_session* s, const char** text);

/* The host's view of the session's memory: n bytes at p as a pointer, NULL
 * (with a message) when they leave the 1 MiB. The pointer stays valid until
 * krel_close (the memory never moves); what lies there is the host's to
 * know: a block of krel_dosalloc stays until krel_dosfree, an entry's data
 * until it is released. Blocks of whole 16-byte paragraphs at offset 0 for
 * the host's own records, stack and code come from krel_dosalloc. */
KREL_API uint8_t* krel_mem(krel_session* s, krel_far p, size_t n);
KREL_API krel_result krel_dosalloc(krel_session* s, uint32_t bytes, krel_far* p);
KREL_API krel_result krel_dosfree(krel_session* s, krel_far p);

#ifdef __cplusplus
}
#endif

#endif
