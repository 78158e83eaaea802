/*
 * Builds small entry tables record by record and checks how they are sorted, searched, grown,
 * stamped, and how entries give back their data. The records live in one global table that calls
 * address by index, and a sort moves them, so the tests look an index up again after sorting or
 * hold an id instead. Data blocks come from the object space, and comparing its free total before
 * and after a release shows which blocks went back. Swapped heap and clock functions force failed
 * allocations and fixed times, and captured output is compared with the exact error text.
 */
#include "entries/obj.h"

#include <cstring>
#include <ctime>

#include "common.h"
#include "entries/mtobj.h"
#include "library/release.h"
#include "library/mtbuf.h"
#include "platform/clock.h"
#include "support/clib.h"
#include "support/omalloc.h"

namespace {

using namespace krel;
using krtest::capture;
using krtest::fresh;

// an entry table built directly, records appended in the order given
class Table : public fresh {
 protected:
  // The table needs its block before a record can be added, and the object space must exist before
  // omalloc can give an entry data.
  void SetUp() override {
    fresh::SetUp();
    ASSERT_NE(objalloc(0), nullptr);
    ASSERT_NE(om_init(100), 0u);
  }
  // Growing may move the block, so the reference to the new record is taken after objalloc. The
  // texts are copied without a length check and must fit their fields. An empty objname means the
  // entry's own name. The index returned holds until the next sort.
  int add(const char* type, const char* name, uint16_t file = 0, const char* objname = "") {
    objalloc(objl + 1);
    struct obj& o = obj[objl - 1];
    std::memset(&o, 0, sizeof o);
    std::strcpy(o.type, type);
    std::strcpy(o.name, name);
    std::strcpy(o.objname, *objname ? objname : name);
    o.file = file;
    return objl - 1;
  }
  int find(const char* type, const char* name) { return objindex(type, name); }
};

TEST_F(Table, FindReturnsTheLastOfEqualEntriesOrMinusOne) {
  const char* names[] = {"alpha", "calc", "calc", "tax", "tax", "tax", "zeta"};
  const char* types[] = {"obj", "cod", "cod", "cod", "obj", "sta", "obj"};
  // The rows already lie in sort order, so sorting leaves row k at index k. The second calc alone
  // is from library 2, which puts it behind library 1's copy, at index 2.
  for (int k = 0; k < 7; k++) add(types[k], names[k], uint16_t(k == 2 ? 2 : 1));
  sortobj();
  struct row {
    const char *type, *name;
    int want;
  };
  const row rows[] = {
      {"obj", "alpha", 0}, {"cod", "calc", 2},  // library 2's copy comes last
      {"cod", "tax", 3},   {"obj", "tax", 4},  {"sta", "tax", 5}, {"obj", "zeta", 6},
      {"obj", "aaa", -1},  {"obj", "zzz", -1}, {"obj", "calc", -1}, {"cod", "beta", -1},
  };
  for (const row& r : rows) EXPECT_EQ(find(r.type, r.name), r.want) << r.type << " " << r.name;
}

TEST_F(Table, FindLowerCasesItsKeysOnlyWhenTheTableIsNotEmpty) {
  char t[] = "OBJ", n[] = "Tax";
  int i = 7;
  // On an empty table the search returns before it touches its arguments: the key stays in upper
  // case and the index stays 7.
  EXPECT_EQ(findobj(t, n, &i), 0);
  EXPECT_STREQ(t, "OBJ");
  EXPECT_EQ(i, 7);
  add("obj", "tax");
  EXPECT_EQ(findobj(t, n, &i), 1);
  EXPECT_EQ(i, 0);
  EXPECT_STREQ(t, "obj");
  EXPECT_STREQ(n, "tax");
  // The two keys fall just after and just before the one entry, so a near miss on either side must
  // give -1.
  EXPECT_EQ(find("obj", "tay"), -1);
  EXPECT_EQ(find("obj", "tab"), -1);
}

TEST_F(Table, SortsByNameThenTypeThenLibrary) {
  add("sta", "tax", 1);
  add("obj", "tax", 2);
  add("obj", "tax", 1);
  add("cod", "tax", 1);
  add("cod", "calc", 1);
  int16_t before = tab().objsorted;
  sortobj();
  EXPECT_EQ(tab().objsorted, before + 1);
  const char* want[][2] = {{"cod", "calc"}, {"cod", "tax"}, {"obj", "tax"}, {"obj", "tax"}, {"sta", "tax"}};
  for (int k = 0; k < 5; k++) {
    EXPECT_STREQ(obj[k].type, want[k][0]);
    EXPECT_STREQ(obj[k].name, want[k][1]);
  }
  EXPECT_EQ(+obj[2].file, 1);
  EXPECT_EQ(+obj[3].file, 2);
}

// a text ends at its NUL whatever its field holds behind it; bytes order
// unsigned; equal keys keep their places
TEST_F(Table, TheSortKeyIsEachTextUpToItsNul) {
  add("obj", "ab", 1);
  // The name ends after two bytes. The bytes set here come later in the field and must not count,
  // or this record would no longer tie with record 2.
  std::memset(obj[0].name + 8, 'z', 4);  // behind zeros
  add("obj", "abc", 1);
  add("obj", "ab", 1);
  std::memset(obj[2].name + 3, 'z', 9);
  add("cod", "abcdefgh", 1);
  std::memset(obj[3].name + 9, 'z', 3);
  add("cod", "abcdefghijk", 1);
  add("cod", "abcdefgh", 0);
  add("obj", "\xe9t", 1);
  add("o", "abc", 1);
  // The type is the text "o" with a stray byte behind its NUL. As a prefix of "obj" it sorts
  // first, which puts record 7 before record 1 under the name abc.
  obj[7].type[2] = 'x';
  objid id[8];
  // Ids are taken before the sort because they stay with their records, so the new order can be
  // told even for records with equal keys.
  for (int k = 0; k < 8; k++) id[k] = objidof(k);
  sortobj();
  const int want[] = {0, 2, 7, 1, 5, 3, 4, 6};
  for (int k = 0; k < 8; k++) EXPECT_EQ(objidof(k), id[want[k]]) << k;
}

TEST_F(Table, BlockGrowsInWholeStepsUpToTheLimit) {
  // The first step of 4096 bytes holds 62 records, and the 63rd needs a second step. The limit
  // comes to 61440 bytes, fifteen steps.
  EXPECT_EQ(objblocksize(0), 4096u);
  EXPECT_EQ(objblocksize(62), 4096u);
  EXPECT_EQ(objblocksize(63), 8192u);
  EXPECT_EQ(objblocksize(OBJMAX), 61440u);
  for (int k = 0; k < 62; k++) add("obj", "x");
  struct obj* block = tab().obj;
  std::strcpy(obj[61].name, "last");
  EXPECT_EQ(objalloc(62), block);  // same step: no new block
  ASSERT_NE(objalloc(63), nullptr);
  EXPECT_EQ(xsize(tab().obj), 8192);
  EXPECT_STREQ(obj[61].name, "last");
  EXPECT_EQ(objl, 63);
  ASSERT_NE(objalloc(OBJMAX), nullptr);
  // A request past the limit gets null and leaves the count at OBJMAX.
  EXPECT_EQ(objalloc(OBJMAX + 1), nullptr);
  EXPECT_EQ(objl, OBJMAX);
}

void* failing(size_t) { return nullptr; }

TEST_F(Table, FailedGrowthKeepsTheOldBlockAndCount) {
  for (int k = 0; k < 62; k++) add("obj", "x");
  std::strcpy(obj[5].name, "kept");
  struct obj* block = tab().obj;
  // The heap starts to fail once 62 records fill the first step, so the next record needs a new
  // block and cannot get one.
  setheap({failing, std::free});
  EXPECT_EQ(objalloc(63), nullptr);
  EXPECT_EQ(tab().obj, block);
  EXPECT_EQ(objl, 62);
  EXPECT_STREQ(obj[5].name, "kept");
  char t[] = "obj", n[] = "new";
  capture out;
  EXPECT_EQ(create(t, n), 0);
  EXPECT_EQ(out.text(), "\nREALLOC [mtobj,create]:  P1='obj'");
  EXPECT_EQ(objl, 62);
}

// Counts the heap calls of one rmalloc; each call fails, so the allocation has to run through its
// whole retry loop.
int attempts;
void* counting(size_t) {
  attempts++;
  return nullptr;
}

TEST_F(Table, AllocationRetriesOncePerEntryInTableOrder) {
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    int i = add("sta", n);
    obj[i].p = omalloc(10);
  }
  obj[2].usage = 1;  // in use: offered, but keeps its data
  attempts = 0;
  setheap({counting, std::free});
  EXPECT_EQ(rmalloc(100), nullptr);
  // One first try and one more after each of the five entries makes six. The entry in use costs a
  // retry too, though it frees nothing.
  EXPECT_EQ(attempts, 6);
  for (int k = 0; k < 5; k++) EXPECT_EQ(+obj[k].p != 0, k == 2) << k;
  // With no entries there is nothing to offer, so the first failure is final.
  tab().objl = 0;
  attempts = 0;
  EXPECT_EQ(rmalloc(100), nullptr);
  EXPECT_EQ(attempts, 1);
}

std::tm fixed;
std::tm fixedclock() { return fixed; }

TEST_F(Table, StampsAreZeroPaddedLocalDateAndTime) {
  add("obj", "tax");
  dos::setclock(fixedclock);
  fixed = {};
  // tm_year counts from 1900 and tm_mon from 0, so 99 and 11 give 12/31/99; further down, year 100
  // gives 00.
  fixed.tm_year = 99;
  fixed.tm_mon = 11;
  fixed.tm_mday = 31;
  fixed.tm_hour = 23;
  fixed.tm_min = 59;
  fixed.tm_sec = 59;
  objstat(OBJ_UPDATED, 0);
  EXPECT_STREQ(obj[0].date, "12/31/99");
  EXPECT_STREQ(obj[0].time, "23:59:59");
  fixed.tm_year = 100;
  fixed.tm_mon = 0;
  fixed.tm_mday = 1;
  fixed.tm_hour = 9;
  fixed.tm_min = 5;
  fixed.tm_sec = 3;
  objstat(OBJ_DELETED, 0);  // sets a bit without stamping
  EXPECT_STREQ(obj[0].date, "12/31/99");
  EXPECT_EQ(+obj[0].stat, OBJ_UPDATED | OBJ_DELETED);
  objdate(0);
  EXPECT_STREQ(obj[0].date, "01/01/00");
  EXPECT_STREQ(obj[0].time, "09:05:03");
  // objstatt flips the bit and returns the new status: the first call clears the deleted mark, the
  // second sets it again.
  EXPECT_EQ(objstatt(OBJ_DELETED, 0), OBJ_UPDATED);
  EXPECT_EQ(objstatt(OBJ_DELETED, 0), OBJ_UPDATED | OBJ_DELETED);
  EXPECT_EQ(isobjstat(OBJ_DELETED, 0), OBJ_DELETED);
  EXPECT_EQ(objstatoff(OBJ_UPDATED | OBJ_DELETED, 0), 0);
}

TEST_F(Table, StampsOfAnyClockAreThePrintfFormsCutToTheirFields) {
  add("obj", "tax");
  dos::setclock(fixedclock);
  struct clockcase {
    int mon, mday, year, hour, min, sec;
  };
  const clockcase cases[] = {{0, 1, 0, 0, 0, 0},        {11, 31, 126, 23, 59, 60},
                             {-1, 0, -1, -5, 7, 9},     {0, 123, 2026, 100, 1000, -10},
                             {9, 9, 99, 9, 9, 9}};
  for (const clockcase& c : cases) {
    fixed = {};
    fixed.tm_mon = c.mon;
    fixed.tm_mday = c.mday;
    fixed.tm_year = c.year;
    fixed.tm_hour = c.hour;
    fixed.tm_min = c.min;
    fixed.tm_sec = c.sec;
    char date[40], time[40];
    // The blanks that %2d pads with become zeros through bl2zero below. Values out of range widen
    // the text: hour 100, minute 1000 and second -10 give 100:1000:-10, twelve characters.
    std::snprintf(date, sizeof date, "%2d/%2d/%2d", c.mon + 1, c.mday, c.year % 100);
    std::snprintf(time, sizeof time, "%2d:%2d:%2d", c.hour, c.min, c.sec);
    std::string want;
    for (char* t : {date, time}) {
      bl2zero(t);
      // A text that does not fit with its NUL is cut to OBJTIMESIZE - 1 characters and reported.
      // The date is handled before the time, so its message comes first.
      if (std::strlen(t) >= OBJTIMESIZE) {
        t[OBJTIMESIZE - 1] = 0;
        want += "\nLONGSTR [strcpyn]:  P1='" + std::string(t) + "'";
      }
    }
    capture out;
    objdate(0);
    EXPECT_EQ(out.text(), want);
    EXPECT_STREQ(obj[0].date, date);
    EXPECT_STREQ(obj[0].time, time);
  }
}

TEST_F(Table, CreateStoresLowerCaseAndRefusesDuplicatesAndOtherTypes) {
  char t1[] = "COD", n1[] = "Calc";
  EXPECT_EQ(create(t1, n1), 1);
  ASSERT_EQ(objl, 1);
  EXPECT_STREQ(obj[0].type, "cod");
  EXPECT_STREQ(obj[0].name, "calc");
  EXPECT_EQ(+obj[0].s, 0);
  EXPECT_EQ(+obj[0].stat, OBJ_UPDATED);
  char t2[] = "COD", n2[] = "Calc";
  {
    capture out;
    EXPECT_EQ(create(t2, n2), 0);
    EXPECT_EQ(out.text(), "\nOBJA [mtobj]:  P1='cod' P2='calc'");
  }
  char t3[] = "obj", n3[] = "calc";
  EXPECT_EQ(mobj(t3, n3, 9), 0);  // a different type: a new entry, and mobj says 0
  EXPECT_EQ(objl, 2);
  char t4[] = "lst", n4[] = "list";
  {
    capture out;
    EXPECT_EQ(create(t4, n4), 0);
    EXPECT_EQ(out.text(), "\nCREATE [mtobj]:  P1='lst' P2='list'");
  }
  EXPECT_EQ(objl, 2);  // the refused record is gone again
  char t5[] = "obj", n5[] = "calc";
  {
    capture out;
    EXPECT_EQ(mobj(t5, n5, 5), 0);
    EXPECT_EQ(out.text(), "\nMTNF [mtobj]:  P1='5'");
  }
}

TEST_F(Table, AnIdFindsItsEntryAgainAfterCreationsReSortedTheTable) {
  add("obj", "tax");
  add("cod", "tax");
  sortobj();
  int i = find("obj", "tax");
  objid held = objidof(i);
  // The module was at index 1, behind the code entry tax. The three new names sort before both, so
  // abc takes index 1 and the module moves to 4.
  for (const char* n : {"aaa", "abc", "taa"}) ASSERT_GE(objmake("cod", n), 0);
  EXPECT_STREQ(obj[i].name, "abc");  // the old index names another entry now
  int now = objfind(held);
  ASSERT_GE(now, 0);
  EXPECT_NE(now, i);
  EXPECT_STREQ(obj[now].type, "obj");
  EXPECT_STREQ(obj[now].name, "tax");
  // a look-up by texts cuts them to the fields
  EXPECT_EQ(objindex("obj", "taxandmorethaneleven"), -1);
  EXPECT_EQ(objindex("cod", "TAX"), find("cod", "tax"));
}

// Two copies of one key are two entries: each id names its own, through
// sorts, and an entry that leaves the table takes its id along.
TEST_F(Table, IdsTellCopiesOfOneKeyApartAndDieWithTheirEntry) {
  add("obj", "tax");
  add("obj", "tax");
  // The copies have the same key, so the length marks the second one and shows which record an id
  // leads to.
  obj[1].len = 7;
  objid first = objidof(0), second = objidof(1);
  ASSERT_NE(first, second);
  add("cod", "aaa");
  sortobj();
  EXPECT_EQ(obj[objfind(second)].len, 7);
  EXPECT_NE(objfind(first), objfind(second));
  obj[objfind(second)].p = 0x12340000;
  // objheld wants both the id and the data address to match; a live id with another address gives
  // -1.
  EXPECT_EQ(objheld(second, 0x12340000), objfind(second));
  EXPECT_EQ(objheld(second, 0x12350000), -1);  // its data are not that block
  ASSERT_EQ(objfind(second), objl - 1);  // copies keep their order
  objtruncate(objl - 1);
  EXPECT_EQ(objfind(second), -1);
  // The new record lands at the index the dropped copy had, yet the old id must not find it.
  ASSERT_GE(objmake("cod", "zzz"), 0);  // a new record gets a new id
  EXPECT_EQ(objfind(second), -1);
  EXPECT_GE(objfind(first), 0);
  EXPECT_EQ(objfind(0), -1);
}

TEST_F(Table, DeleteTogglesTheMarkOfOneEntry) {
  char t[] = "obj", n[] = "tax";
  ASSERT_EQ(create(t, n), 1);
  EXPECT_EQ(objdelete(t, n), 1);
  EXPECT_EQ(+obj[0].stat, OBJ_UPDATED | OBJ_DELETED);
  EXPECT_EQ(objdelete(t, n), 1);
  EXPECT_EQ(+obj[0].stat, OBJ_UPDATED);
  char m[] = "none";
  capture out;
  EXPECT_EQ(objdelete(t, m), 0);
  EXPECT_EQ(out.text(), "\nOBJFN [mtobj]:  P1='obj' P2='none'");
}

TEST_F(Table, ReleaseOfAModuleTakesItsProceduresFirst) {
  int m = add("obj", "tax");
  int c1 = add("cod", "calc", 0, "tax");
  int c2 = add("cod", "sum", 0, "tax");
  int other = add("cod", "misc", 0, "other");
  int sta = add("sta", "tax", 0, "tax");
  int lst = add("lst", "list");
  for (int k : {m, c1, c2, other, sta, lst}) obj[k].p = omalloc(20);
  sortobj();
  int32_t free0 = ototal();
  m = find("obj", "tax");
  EXPECT_EQ(release(m), 1);
  EXPECT_EQ(+obj[find("obj", "tax")].p, 0u);
  EXPECT_EQ(+obj[find("cod", "calc")].p, 0u);
  EXPECT_EQ(+obj[find("cod", "sum")].p, 0u);
  EXPECT_NE(+obj[find("cod", "misc")].p, 0u);
  EXPECT_NE(+obj[find("sta", "tax")].p, 0u);
  // The module and its two procedures give back 20 bytes each. The statics entry keeps its block
  // although it names the same module, and misc belongs to another.
  EXPECT_EQ(ototal(), free0 + 3 * 20);
  EXPECT_EQ(release(find("lst", "list")), 0);
  EXPECT_NE(+obj[find("lst", "list")].p, 0u);
  EXPECT_EQ(release(find("obj", "tax")), 0);  // nothing loaded any more
}

TEST_F(Table, ReleaseRefusesEntriesInUse) {
  int m = add("obj", "tax");
  int c = add("cod", "calc", 0, "tax");
  sortobj();
  m = find("obj", "tax");
  c = find("cod", "calc");
  obj[m].p = omalloc(20);
  obj[c].p = omalloc(20);
  // A usage count above zero blocks the release: mbuf returns 0 and the data stay where they are.
  obj[m].usage = 1;
  EXPECT_EQ(mbuf(5, m), 0);
  EXPECT_NE(+obj[m].p, 0u);
  obj[c].usage = 2;
  EXPECT_EQ(mbuf(5, c), 0);
  EXPECT_NE(+obj[c].p, 0u);
}

TEST_F(Table, ReleasingCodeGivesBackItsModuleOnceTheModuleIsUnused) {
  int m = add("obj", "tax");
  int own = add("cod", "calc", 0, "tax");
  int borrowed = add("cod", "tax", 0, "tax");
  sortobj();
  m = find("obj", "tax");
  own = find("cod", "calc");
  borrowed = find("cod", "tax");
  obj[m].p = omalloc(200);
  obj[own].p = omalloc(30);
  obj[borrowed].p = dos::fpadd(obj[m].p, 64);  // points into the module's block
  obj[borrowed].stat |= OBJ_BORROWS;
  // Taken with both blocks given out, so the free total rises by 200 for the module and later by
  // 30 for calc, 230 together. The borrowed address adds nothing of its own.
  int32_t free0 = ototal();
  EXPECT_EQ(mbuf(5, borrowed), 1);  // only its pointer goes, then the module's block
  EXPECT_EQ(+obj[borrowed].p, 0u);
  EXPECT_EQ(+obj[m].p, 0u);
  EXPECT_NE(+obj[own].p, 0u);  // a code entry with a block of its own keeps it
  EXPECT_EQ(ototal(), free0 + 200);
  EXPECT_EQ(mbuf(5, own), 1);
  EXPECT_EQ(ototal(), free0 + 230);
}

TEST_F(Table, ReleasingAModuleClearsTheEntriesThatBorrowFromIt) {
  int m = add("obj", "tax");
  int s = add("sta", "tax", 0, "tax");
  sortobj();
  m = find("obj", "tax");
  s = find("sta", "tax");
  obj[m].p = omalloc(200);
  obj[s].p = dos::fpadd(obj[m].p, 100);
  // The mark says that the address lies inside another entry's block. The module sorts before its
  // statics and is released first, so it must clear this address before the pass reaches the
  // statics entry.
  obj[s].stat |= OBJ_BORROWS;
  int32_t free0 = ototal();
  // the allocation pass offers every entry; none may hand an inner address back
  setheap({failing, std::free});
  EXPECT_EQ(rmalloc(10), nullptr);
  EXPECT_EQ(+obj[m].p, 0u);
  EXPECT_EQ(+obj[s].p, 0u);
  // The module's 200 bytes come back once; the address at offset 100 is not given back as a block.
  EXPECT_EQ(ototal(), free0 + 200);
}

TEST_F(Table, CodeWithoutItsModuleIsStillReleased) {
  int c = add("cod", "calc", 0, "gone");
  obj[c].p = omalloc(20);
  capture out;
  // The missing module is reported, but the call still succeeds and the entry's own block is
  // released.
  EXPECT_EQ(mbuf(5, c), 1);
  EXPECT_EQ(out.text(), "\nNOOBJ [mtbuf, rel]:  P1='gone'");
  EXPECT_EQ(+obj[c].p, 0u);
  capture out2;
  EXPECT_EQ(mbuf(7, c), 0);
  EXPECT_EQ(out2.text(), "\nMTNF [mtbuf]:  P1='7'");
}

}  // namespace
