// The smallest host interpreter that links procedures from a krel library:
// host LIBRARY PROC. Its operations live in the library's memory as a real
// one's would: a symbol table of control records, an evaluation stack and
// the handler table in its data segment, PLANKTON, the call instruction
// dispatched through the handler table, its own call handler, and the link
// procedure "_D_C_UNDEF". It runs no p-code: a called block returns at once.
#include <krel/runtime.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr uint16_t TABLE = 0x100, STACK = 0x200;       // in the data segment
constexpr uint16_t OFF_DO = 0x40, OFF_DO0 = 0x200;     // code offsets
constexpr uint16_t OFF_FUNC = 0x50, OFF_FUNC0 = 0x210;
uint16_t ds, pcseg, curtop = STACK;
std::map<std::string, krel_far> syms;                  // lower-case name -> vcontrol
krel_far pending;                                      // callee of the next xdo
std::string arg;                                       // its string argument

uint8_t* at(krel_far p, size_t n) { return krel_mem(p, n); }
void wr16(krel_far p, uint16_t v) { std::memcpy(at(p, 2), &v, 2); }
void wr32(krel_far p, uint32_t v) { std::memcpy(at(p, 4), &v, 4); }
uint16_t rd16(krel_far p) { uint16_t v; std::memcpy(&v, at(p, 2), 2); return v; }
uint32_t rd32(krel_far p) { uint32_t v; std::memcpy(&v, at(p, 4), 4); return v; }
std::string lower(std::string s) { for (char& c : s) c = char(std::tolower((unsigned char)c)); return s; }

// a control record and the name record it points at, made on first use
krel_far get_sym(const char* name) {
  std::string n = lower(name);
  if (auto it = syms.find(n); it != syms.end()) return it->second;
  krel_far vn = krel_dosalloc(KREL_VN_SIZE + KREL_VC_SIZE), vc = vn + KREL_VN_SIZE;
  std::memset(at(vn, KREL_VN_SIZE + KREL_VC_SIZE), 0, KREL_VN_SIZE + KREL_VC_SIZE);
  std::strncpy(reinterpret_cast<char*>(at(vn, 11)), n.c_str(), 10);
  wr32(vc + KREL_VC_VNAME, vn);
  return syms[n] = vc;
}
std::string nameof(krel_far vc) { return reinterpret_cast<char*>(at(rd32(vc + KREL_VC_VNAME), 1)); }

void putsym(krel_far vc) { pending = vc; arg.clear(); }
void putq(uint16_t) {}
void putc(const char* s) { arg = s; }
// the link procedure loads, starts and marks the entry; then its record gets the code
void xdo(int16_t) {
  if (nameof(pending) != "_d_c_undef") {
    std::printf("  %s runs (statics)\n", nameof(pending).c_str());
    return;
  }
  std::string name = arg;  // the start runs statics, which push again
  if (krel_far code = krel_link(name.c_str())) {
    wr32(get_sym(name.c_str()) + KREL_VC_CODE, code);
    std::printf("%s: linked on first call, code at %04X:%04X\n", lower(name).c_str(), code >> 16, code & 0xFFFF);
  }
}

// the host's own call handler: the callee below its arguments, then pop
void calldo(krel_regs* r) {
  int n = rd16(KREL_FAR(r->es, r->si));
  uint16_t ent = uint16_t(r->di - KREL_SE_SIZE * (n + 1));
  krel_far vc = rd32(KREL_FAR(r->ds, ent + KREL_SE_DATA));
  bool has = rd32(vc + KREL_VC_CODE) != 0;
  std::printf("%s: %s\n", nameof(vc).c_str(), has ? "called" : "undefined");
  r->ax = has ? 1 : 2;
  curtop = ent;
  r->si = uint16_t(r->si + 2);
}

std::map<uint16_t, krel_near> code = {{OFF_DO, calldo}, {OFF_FUNC, calldo}, {OFF_DO0, krel_DO0},
                                      {OFF_FUNC0, krel_FUNC0}};
uint16_t codeoff(krel_near f) {
  for (auto& [off, fn] : code) if (fn == f) return off;
  return 0;
}

// one call instruction (opcode, argument count) through the handler table;
// run again while a hook sends SI back onto it
void call(const char* name) {
  wr32(KREL_FAR(ds, curtop + KREL_SE_DATA), get_sym(name));
  curtop = uint16_t(curtop + KREL_SE_SIZE);
  at(KREL_FAR(pcseg, 0), 1)[0] = 0x21;
  wr16(KREL_FAR(pcseg, 1), 0);
  krel_regs r{0, 0, 0, ds, pcseg};
  for (int runs = 0; r.si == 0 && runs < 4; runs++) {
    r.si = 1;
    r.di = curtop;
    code[rd16(KREL_FAR(ds, TABLE + KREL_HT_DO))](&r);
  }
}

void diag(void*, const char*, const char*, const char*, const char* line) { std::printf("  message:%s\n", line + 1); }

// the entries that hold data now, and the object space free
void show(const char* when) {
  std::string loaded;
  for (int i = 0; i < krel_objl(); i++) {
    krel_entry e;
    if (krel_objinfo(i, &e) && e.p) loaded += std::string(" ") + e.type + " " + e.name + "(" + std::to_string(e.usage) + ")";
  }
  std::printf("%s: loaded%s; %ld of %ld bytes free\n", when, loaded.empty() ? " nothing" : loaded.c_str(),
              long(krel_ototal()), long(krel_osize()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: host LIBRARY PROC\n"), 1;
  krel_ondiag(diag, nullptr);
  // the host's segments in the library's memory, then start-up with them
  ds = uint16_t(krel_dosalloc(0x1000) >> 16), pcseg = uint16_t(krel_dosalloc(16) >> 16);
  krel_far plankton = krel_dosalloc(0x60);
  wr16(plankton + KREL_PLANKTON_HT, TABLE);
  wr16(KREL_FAR(ds, TABLE + KREL_HT_DO), OFF_DO);
  wr16(KREL_FAR(ds, TABLE + KREL_HT_FUNC), OFF_FUNC);
  krel_hostops ops{};
  ops.get_sym = get_sym, ops.putsym = putsym, ops.putq = putq, ops.putc = putc, ops.xdo = xdo;
  ops.do0 = calldo, ops.func0 = calldo, ops.codeoff = codeoff, ops.plankton = plankton, ops.dseg = ds;
  if (!krel_c_main(&ops, 8)) return 1;  // an object space of 8 KB
  int lib = krel_loadnam(argv[1]);
  if (!lib) return 1;
  std::printf("registered %s as library %d, %d entries\n", argv[1], lib, krel_objl());
  call(argv[2]);  // linked on first call
  call(argv[2]);  // linked already
  show("after the calls");
  // the host wants most of the object space for itself: the library's
  // entries that are not running make room
  krel_far big = krel_rcalloc(1, uint16_t(krel_ototal() + 1));
  if (!big) return 1;
  show("released under memory pressure");
  std::printf("%s: code %s\n", argv[2], rd32(get_sym(argv[2]) + KREL_VC_CODE) ? "kept" : "taken back");
  krel_ofree(big);
  call(argv[2]);  // linked again
  if (!krel_unloadlib(lib)) return 1;
  std::printf("unloaded, %d entries\n", krel_objl());
  return krel_shutdown() ? 0 : 1;
}
