/* The smallest host interpreter that links procedures from a krel library:
 * host LIBRARY PROC. Its state lives in the session's memory as a real
 * one's would: a symbol table of control records, an evaluation stack and
 * the handler table in its data segment, PLANKTON, the call instruction
 * dispatched through the handler table, its own call handler, and the link
 * procedure "_D_C_UNDEF". It runs no p-code: a called block returns at once.
 * Everything it keeps is in one struct, the session's ctx, so a program
 * could run one per thread. */
#include <krel/runtime.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

enum { TABLE = 0x100, STACK = 0x200 };                   /* in the data segment */
enum { OFF_DO = 0x40, OFF_DO0 = 0x200, OFF_FUNC0 = 0x210 }; /* code offsets */
enum { MAXSYMS = 64 };

struct host {
  uint16_t ds, pcseg, curtop;
  krel_far plankton;
  struct { char name[12]; krel_far vc; } syms[MAXSYMS]; /* lower-case name -> vcontrol */
  int nsyms;
  krel_far pending; /* callee of the next xdo */
  char arg[12];     /* its string argument */
};

static struct host* of(krel_session* s) { return (struct host*)krel_hostctx(s); }
static uint8_t* at(krel_session* s, krel_far p, size_t n) { return krel_mem(s, p, n); }
static void wr16(krel_session* s, krel_far p, uint16_t v) { memcpy(at(s, p, 2), &v, 2); }
static void wr32(krel_session* s, krel_far p, uint32_t v) { memcpy(at(s, p, 4), &v, 4); }
static uint16_t rd16(krel_session* s, krel_far p) { uint16_t v; memcpy(&v, at(s, p, 2), 2); return v; }
static uint32_t rd32(krel_session* s, krel_far p) { uint32_t v; memcpy(&v, at(s, p, 4), 4); return v; }
static void lower(char* d, const char* t, size_t n) {
  size_t k = 0;
  for (; t[k] && k + 1 < n; k++) d[k] = (char)tolower((unsigned char)t[k]);
  d[k] = 0;
}

/* a control record and the name record it points at, made on first use */
static krel_far get_sym(krel_session* s, const char* name) {
  struct host* h = of(s);
  char n[12];
  krel_far vn = 0, vc;
  int k;
  lower(n, name, sizeof n);
  for (k = 0; k < h->nsyms; k++)
    if (strcmp(h->syms[k].name, n) == 0) return h->syms[k].vc;
  if (h->nsyms == MAXSYMS || krel_dosalloc(s, KREL_VN_SIZE + KREL_VC_SIZE, &vn) != KREL_OK) return 0;
  vc = vn + KREL_VN_SIZE;
  memset(at(s, vn, KREL_VN_SIZE + KREL_VC_SIZE), 0, KREL_VN_SIZE + KREL_VC_SIZE);
  memcpy(at(s, vn, 11), n, 11);
  wr32(s, vc + KREL_VC_VNAME, vn);
  strcpy(h->syms[h->nsyms].name, n);
  h->syms[h->nsyms++].vc = vc;
  return vc;
}
static const char* nameof(krel_session* s, krel_far vc) {
  return (const char*)at(s, rd32(s, vc + KREL_VC_VNAME), 1);
}

static void putsym(krel_session* s, krel_far vc) { of(s)->pending = vc; of(s)->arg[0] = 0; }
static void putq(krel_session* s, uint16_t v) { (void)s, (void)v; }
static void putc_(krel_session* s, const char* str) { lower(of(s)->arg, str, sizeof of(s)->arg); }
/* the link procedure loads, starts and marks the entry; then its record
 * gets the code */
static void xdo(krel_session* s, int16_t n) {
  struct host* h = of(s);
  char name[12];
  krel_far code = 0;
  (void)n;
  if (strcmp(nameof(s, h->pending), "_d_c_undef") != 0) {
    printf("  %s runs (statics)\n", nameof(s, h->pending));
    return;
  }
  strcpy(name, h->arg); /* the start runs statics, which push again */
  if (krel_link(s, name, &code) == KREL_OK) {
    wr32(s, get_sym(s, name) + KREL_VC_CODE, code);
    printf("%s: linked on first call, code at %04X:%04X\n", name, (unsigned)(code >> 16), (unsigned)(code & 0xFFFF));
  }
}

/* the host's own call handler: the callee below its arguments, then pop */
static krel_result calldo(krel_session* s, krel_regs* r) {
  struct host* h = of(s);
  int n = rd16(s, KREL_FAR(r->es, r->si));
  uint16_t ent = (uint16_t)(r->di - KREL_SE_SIZE * (n + 1));
  krel_far vc = rd32(s, KREL_FAR(r->ds, ent + KREL_SE_DATA));
  int has = rd32(s, vc + KREL_VC_CODE) != 0;
  printf("%s: %s\n", nameof(s, vc), has ? "called" : "undefined");
  r->ax = has ? 1 : 2;
  h->curtop = ent;
  r->si = (uint16_t)(r->si + 2);
  return KREL_OK;
}

static uint16_t codeoff(krel_session* s, krel_near f) {
  (void)s;
  return f == calldo ? OFF_DO : f == krel_DO0 ? OFF_DO0 : f == krel_FUNC0 ? OFF_FUNC0 : 0;
}

/* one call instruction (opcode, argument count) through the handler table;
 * run again while a hook sends SI back onto it */
static void call(krel_session* s, const char* name) {
  struct host* h = of(s);
  krel_regs r = {0, 0, 0, 0, 0};
  int runs;
  wr32(s, KREL_FAR(h->ds, h->curtop + KREL_SE_DATA), get_sym(s, name));
  h->curtop = (uint16_t)(h->curtop + KREL_SE_SIZE);
  at(s, KREL_FAR(h->pcseg, 0), 1)[0] = 0x21;
  wr16(s, KREL_FAR(h->pcseg, 1), 0);
  r.ds = h->ds, r.es = h->pcseg;
  for (runs = 0; r.si == 0 && runs < 4; runs++) {
    r.si = 1;
    r.di = h->curtop;
    if (rd16(s, KREL_FAR(h->ds, TABLE + KREL_HT_DO)) == OFF_DO0)
      krel_DO0(s, &r);
    else
      calldo(s, &r);
  }
}

static void diag(void* ctx, const char* code, const char* tag, const char* detail, const char* line) {
  (void)ctx, (void)code, (void)tag, (void)detail;
  printf("  message:%s\n", line + 1);
}

/* the entries that hold data now, and the object space free */
static void show(krel_session* s, const char* when) {
  krel_id ids[64];
  int n = 0, k, any = 0;
  int32_t free = 0, size = 0;
  krel_entries(s, ids, 64, &n);
  printf("%s: loaded", when);
  for (k = 0; k < n && k < 64; k++) {
    krel_entry e;
    if (krel_objinfo(s, ids[k], &e) == KREL_OK && e.p) printf(" %s %s(%u)", e.type, e.name, e.usage), any = 1;
  }
  krel_ospace(s, &free, &size);
  printf("%s; %ld of %ld bytes free\n", any ? "" : " nothing", (long)free, (long)size);
}

static int fail(krel_session* s, krel_result r) {
  fprintf(stderr, "host: %s: %s\n", krel_errstr(r), krel_errmsg(s));
  krel_close(&s);
  return 1;
}

int main(int argc, char** argv) {
  struct host h;
  krel_hostops ops;
  krel_session* s = NULL;
  krel_far d = 0, p = 0, big = 0;
  krel_result r;
  int lib = 0, n = 0;
  int32_t free = 0;
  if (argc != 3) return fprintf(stderr, "usage: host LIBRARY PROC\n"), 1;
  memset(&h, 0, sizeof h);
  memset(&ops, 0, sizeof ops);
  h.curtop = STACK;
  ops.ctx = &h;
  ops.get_sym = get_sym, ops.putsym = putsym, ops.putq = putq, ops.putc = putc_, ops.xdo = xdo;
  ops.do0 = calldo, ops.func0 = calldo, ops.codeoff = codeoff;
  /* a session with an object space of 8 KB, then the host's segments in its
   * memory, then the hooks into the host's handler table */
  if ((r = krel_open(KREL_VERSION_NUMBER, &ops, 8, &s)) != KREL_OK) return fail(s, r);
  krel_ondiag(s, diag, NULL);
  if ((r = krel_dosalloc(s, 0x1000, &d)) != KREL_OK || (r = krel_dosalloc(s, 16, &p)) != KREL_OK ||
      (r = krel_dosalloc(s, 0x60, &h.plankton)) != KREL_OK)
    return fail(s, r);
  h.ds = (uint16_t)(d >> 16), h.pcseg = (uint16_t)(p >> 16);
  wr16(s, h.plankton + KREL_PLANKTON_HT, TABLE);
  wr16(s, KREL_FAR(h.ds, TABLE + KREL_HT_DO), OFF_DO);
  wr16(s, KREL_FAR(h.ds, TABLE + KREL_HT_FUNC), OFF_DO);
  if ((r = krel_install(s, h.plankton, h.ds)) != KREL_OK) return fail(s, r);
  if ((r = krel_loadnam(s, argv[1], &lib)) != KREL_OK) return fail(s, r);
  krel_entries(s, NULL, 0, &n);
  printf("registered %s as library %d, %d entries\n", argv[1], lib, n);
  call(s, argv[2]); /* linked on first call */
  call(s, argv[2]); /* linked already */
  show(s, "after the calls");
  /* the host wants most of the object space for itself: the library's
   * entries that are not running make room */
  krel_ospace(s, &free, NULL);
  if ((r = krel_rcalloc(s, 1, (uint16_t)(free + 1), &big)) != KREL_OK) return fail(s, r);
  show(s, "released under memory pressure");
  printf("%s: code %s\n", argv[2], rd32(s, get_sym(s, argv[2]) + KREL_VC_CODE) ? "kept" : "taken back");
  krel_ofree(s, big);
  call(s, argv[2]); /* linked again */
  if ((r = krel_unloadlib(s, lib)) != KREL_OK) return fail(s, r);
  krel_entries(s, NULL, 0, &n);
  printf("unloaded, %d entries\n", n);
  return krel_close(&s) == KREL_OK ? 0 : 1;
}
