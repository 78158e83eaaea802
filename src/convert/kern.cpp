// A listed object file becomes two entries of the module's name sharing one
// object-space block: "obj" (header, symbol table and constant table) and
// "cod" (the code pieces), which borrows from the module's block.
#include "convert/kern.h"

#include <cstdio>
#include <cstring>

#include "convert/bldbuf.h"
#include "convert/converto.h"
#include "convert/global.h"
#include "convert/parseobj.h"
#include "entries/mtobj.h"
#include "entries/obj.h"
#include "library/mtbuf.h"
#include "library/save.h"
#include "platform/files.h"
#include "support/clib.h"
#include "support/msg.h"
#include "support/omalloc.h"

namespace krel {

namespace {


// where the code pieces of a converted buffer begin: right after the
// constant table, which is the lowest code offset of any symbol
uint16_t codestart(dos::farptr pbuff, uint16_t symsize) {
  uint16_t start = pc_length(pbuff);
  for (uint32_t k = 0; pc_symsize(k) < symsize; k++) {
    uint16_t off = vn_code(pc_record(pbuff, k));
    if (off && off < start) start = off;
  }
  return start < symsize ? symsize : start;
}

}  // namespace

int obj2lib(const char* name) {
  cv().firstrec = -1;
  char copy[OBJ2LIBNAME];
  strcpyn(copy, name, OBJ2LIBNAME);
  char objtype[] = "obj";
  char key[OBJ2LIBNAME];
  std::strcpy(key, copy);
  int i;
  if (findobj(objtype, key, &i) && obj[i].p) {
    msg1("NOTRELEASED", "[kern, obj2lib]", copy);
    return 0;
  }
  char opened[OBJ2LIBNAME];
  std::strcpy(opened, copy);
  int fh = dos::dopen(copy);
  if (fh < 0) {
    msg1("FILEO", "[obj2lib]", copy);
    return 0;
  }
  long l = dos::dlength(fh);
  if (l > long(OBJFILEMAX) || l < 0) {
    dos::dclose(fh);
    msg1("TOOBIG", "[obj2lib]", copy);
    return 0;
  }
  if (l == 0) {
    dos::dclose(fh);
    msg1("ZEROLEN", "[obj2lib]", copy);
    return 0;
  }
  // the file is read once, whole; the reader takes its records from here
  uint8_t* image = cv().bufs->file;
  uint32_t got = 0;
  for (long n; got < uint32_t(l) && (n = dos::dread(fh, image + got, size_t(l) - got)) > 0;)
    got += uint32_t(n);
  dos::dclose(fh);
  // the module is named by the file's name alone; a dot in a folder is no extension
  if (char* dot = std::strchr(copy + (leafname(copy) - copy), '.')) *dot = 0;
  // the block is asked for at its even size, which obj2libs counts on; the
  // object space would round it up anyway
  dos::farptr modblock = omalloc(uint16_t((l + 1) & ~1L));
  if (!modblock) {
    msg0("MALLOC", "[kern,s_obj2lib]");
    return 0;
  }
  // the reader opens the module's ".obj" file: the image serves it only
  // when that is the file just read
  parse_image(opened, image, got);
  int ok = obj2libs(copy, modblock, uint16_t(l)) ? 1 : 0;
  parse_image("", nullptr, 0);
  return ok;
}

int obj2libs(const char* objname, uint32_t modblock, uint16_t bufsize) {
  dos::farptr pbuff = dos::fromlin(pc_align(dos::lin(modblock)));
  uint32_t blockend = dos::lin(modblock) + ((bufsize + 1u) & ~1u);
  uint16_t symsize = 0, size = 0;
  // a file shorter than the alignment slack leaves no room: convertobj says so
  int32_t room = int32_t(blockend) - int32_t(dos::lin(pbuff));
  size = convertobj(objname, pbuff, uint16_t(room < 0 ? 0 : room), &symsize);
  // the reader opened objname.obj wherever its folder lies; the entries are
  // named by the module alone
  objname = leafname(objname);
  if (size == 0) {
    msg0("NOCONVERT", "[kern,obj2lib]");
    ofree(modblock);
    return 0;
  }
  uint16_t objlen = codestart(pbuff, symsize);
  int i = objmake("obj", objname);
  if (i < 0) {
    msg0("ERROR creating obj entry", "[kern,obj2libs]");
    ofree(modblock);
    return 0;
  }
  objstat(OBJ_UPDATED, i);
  obj[i].p = modblock;
  obj[i].stat &= uint16_t(~OBJ_BORROWS);
  obj[i].len = objlen;
  strcpyn(obj[i].objname, objname, OBJNAMESIZE);
  objid mod = objidof(i);
  int j = objmake("cod", objname);
  if (j < 0) {
    if ((i = objfind(mod)) >= 0) mbuf(OP_RELEASE, i);
    msg0("ERROR creating cod entry", "[kern,obj2libs]");
    return 0;
  }
  objstat(OBJ_UPDATED, j);
  obj[j].p = dos::fpadd(pbuff, objlen);
  obj[j].stat |= OBJ_BORROWS;
  obj[j].len = uint16_t(size - objlen);
  strcpyn(obj[j].objname, objname, OBJNAMESIZE);
  return 1;
}

int k_save(int i, std::FILE* n) { return savelib(i, n); }

}  // namespace krel
