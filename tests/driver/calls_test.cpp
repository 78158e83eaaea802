// krel called as users call it in makefiles, scripts and shared folders:
// links at the outputs, options after the name or beside another action,
// folders in items and in the base name (long, or outside any ANSI code
// page), a file named with its extension, a file that is no module, and
// what --strict says a plain run leaves silent. Each case: the files, the
// call, then the exit code, stderr and the files afterwards.
#include <functional>

#include "common.h"
#include "libfixture.h"
#include "mkobj/mkobj.h"
#include "modules.h"
#include "texts.h"

namespace {

using namespace krtest;

// the module tax as an object file: replaces the library's tax
const char* const taxdesc = R"(
module tax
seg TAX 10*20
sym MODULE 1
sym TAX 1 seg 1
)";

// a module whose symbol segment goes by another name: no p-code is found
const char* const nosymdesc = R"(
module nosym
seg PROG 10*30
sym MODULE 1
sym PROG 1 seg 1
name symbols NOTSYMS
)";

// the directory lines of NAME.nam that describe modules ("obj" lines)
std::vector<std::string> modules(const tempdir& d, const std::string& nam) {
  // Names are collected in directory order with duplicates kept, so a case can tell a replaced
  // module from one added a second time.
  std::vector<std::string> names;
  std::string text = readtext(d / nam);
  // After each hit the search goes on from the end of that line, so a line gives at most one name.
  // On a last line without a newline, at becomes npos and the next find ends the loop.
  for (size_t at = 0; (at = text.find("obj ", at)) != std::string::npos; at = text.find('\n', at)) {
    // A hit inside a line, such as an entry whose name ends in obj, is no module line; only one at
    // the start of the text or after a newline counts.
    if (at > 0 && text[at - 1] != '\n') continue;
    size_t end = text.find(' ', at + 4);
    names.push_back(text.substr(at + 4, end - at - 4));
  }
  return names;
}

std::vector<std::string> listing(const tempdir& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path)) names.push_back(e.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted before they are
  // compared with a fixed list. A link is listed under its own name even when its target does not
  // exist.
  std::sort(names.begin(), names.end());
  return names;
}

using files = std::vector<std::string>;

// a symbolic link, where the system lets the test make one (Windows wants a
// right most users lack; Wine makes none): the case is skipped otherwise
struct nolinks {};
void makelink(const fs::path& target, const fs::path& at) {
  std::error_code ec;
  // The error_code form keeps a refusal from throwing a filesystem error, so the caller sees only
  // nolinks. The target need not exist, and a relative one is resolved from the folder of the
  // link.
  fs::create_symlink(target, at, ec);
  if (ec) throw nolinks{};
}

// One row of the table below: setup prepares the folder, args is the command line, and the rest is
// what must hold afterwards. setup must not be empty, since it is called without a check; after
// may be nullptr when the exit code and the texts say enough.
struct call {
  const char* what;
  std::function<void(const tempdir&)> setup;  // beside lib.krl (tax), prog.obj
  std::string args;
  int rc;
  // Compared for equality, so an empty string demands that nothing is written to stderr, unlike
  // out, where empty means no check.
  std::string err;  // the whole of stderr
  std::string out;  // a piece of stdout ("": not looked at)
  std::function<void(const tempdir&)> after;
};

TEST(Calls, EachCallGivesItsExitCodeMessagesAndFiles) {
  const bytes lib = buildlib(taxlib());
  const bytes withlist = buildlib(taxlib(), bytes{'l', 's', 't', '\r', '\n'});
  auto krp = [](std::string text) { return [text](const tempdir& d) { writefile(d / "lib.krp", text); }; };
  auto unchanged = [lib](const tempdir& d) { EXPECT_EQ(readfile(d / "lib.krl"), lib); };
  auto nothingmade = [](const tempdir& d) { EXPECT_EQ(listing(d), (files{"lib.krl", "lib.krp", "prog.obj"})); };
  // folders longer together than a base name may be, and a last part that is
  const std::string folders = std::string(40, 'd') + "/" + std::string(40, 'e');
  const std::string longleaf = folders + "/" + std::string(56, 'x');
  // and a folder whose name is outside any ANSI code page
  const std::string cyrillic = "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82";
  // a library whose procedures link, made by a run in folder (UTF-8)
  auto libin = [](const std::string& folder) {
    return [folder](const tempdir& d) {
      const fs::path at = d.path / fs::path(std::u8string(folder.begin(), folder.end()));
      fs::create_directories(at);
      mkobj::write(linkprogdesc, d / "prog.obj");
      writefile(at / "lib.krp", "prog.obj\r\n");
      ASSERT_EQ(runkrel2(d, folder + "/lib").rc, 0);
      fs::rename(at / "lib.tmp", at / "lib.krl");
    };
  };
  auto deeplib = libin(folders);
  const call calls[] = {
      // links at the outputs: refused before any file is written
      {"a link at NAME.tmp",
       [](const tempdir& d) {
         writefile(d / "lib.krp", "prog.obj\r\n");
         writefile(d / "victim", "precious");
         makelink("victim", d.path / "lib.tmp");
       },
       "lib", 1, "", "\nLINK [finit]:  P1='lib.tmp'",
       [](const tempdir& d) {
         EXPECT_EQ(readtext(d / "victim"), "precious");
         EXPECT_TRUE(fs::is_symlink(d.path / "lib.tmp"));
         EXPECT_FALSE(fs::exists(d.path / "lib.nam"));
         EXPECT_FALSE(fs::exists(d.path / "lib.lck"));
       }},
      {"a dangling link at NAME.nam under --commit",
       [](const tempdir& d) {
         writefile(d / "lib.krp", "prog.obj\r\n");
         makelink("elsewhere", d.path / "lib.nam");
       },
       "--commit lib", 2, "krel: lib.krl left as it was: the run failed\n", "\nLINK [finit]:  P1='lib.nam'",
       [lib](const tempdir& d) {
         EXPECT_EQ(readfile(d / "lib.krl"), lib);
         EXPECT_FALSE(fs::exists(d.path / "elsewhere"));
         EXPECT_EQ(listing(d), (files{"lib.krl", "lib.krp", "lib.nam", "prog.obj"}));
       }},
      {"a link at NAME.lst",
       [](const tempdir& d) {
         writefile(d / "lib.krp", "");
         writefile(d / "victim", "precious");
         makelink(d.path / "victim", d.path / "lib.lst");
       },
       "lib -", 1, "", "\nLINK [finit]:  P1='lib.lst'",
       [](const tempdir& d) {
         EXPECT_EQ(readtext(d / "victim"), "precious");
         EXPECT_FALSE(fs::exists(d.path / "lib.tmp"));
       }},
      {"--extract onto a dangling link",
       [](const tempdir& d) { makelink("elsewhere.krl", d.path / "out.krl"); }, "--extract lib tax out", 1,
       "\nEXISTS [inspect,extract]:  P1='out.krl'\n", "",
       [](const tempdir& d) { EXPECT_FALSE(fs::exists(d.path / "elsewhere.krl")); }},
      // an option after the name is no deletion run
      {"--commit after the name", krp("tax.obj\r\n"), "lib --commit", 1,
       "krel: options come before the name: krel --commit lib\n", "",
       [](const tempdir& d) { EXPECT_EQ(listing(d), (files{"lib.krl", "lib.krp", "prog.obj"})); }},
      {"--strict after the name", krp("tax.obj\r\n"), "lib --strict", 1,
       "krel: options come before the name: krel --strict lib\n", "", unchanged},
      {"any other second argument with a dash deletes", krp("tax.obj\r\n"), "lib --nodash", 0, "", "tax.obj deleted",
       [](const tempdir& d) { EXPECT_EQ(modules(d, "lib.nam"), files{}); }},
      // a run and a listing are two actions: neither is done
      {"--commit before --list", krp("tax.obj\r\n"), "--commit --list lib", 1,
       "krel: option '--list' cannot be combined with another action\n" + usage, "", nothingmade},
      {"--strict before --list", krp("tax.obj\r\n"), "--strict --list lib", 1,
       "krel: option '--list' cannot be combined with another action\n" + usage, "", nothingmade},
      {"--list before --commit", krp("tax.obj\r\n"), "--list --commit lib", 1,
       "krel: option '--commit' cannot be combined with another action\n" + usage, "", nothingmade},
      {"--strict without a name", krp("tax.obj\r\n"), "--strict", 1, "krel: usage: krel --strict NAME [-]\n", "",
       nothingmade},
      {"--commit with too many arguments", krp("tax.obj\r\n"), "--commit lib - more", 1,
       "krel: usage: krel --commit NAME [-]\n", "", nothingmade},
      // a file that is no object module is said to be none
      {"a shell script listed as an object",
       [](const tempdir& d) {
         writefile(d / "lib.krp", "notes.obj\r\n");
         writefile(d / "notes.obj", "#!/bin/sh\necho notes\n");
       },
       "lib", 0, "krel: notes.obj: not an object module (first record 0x23)\n",
       "\nTOOBIG [convertobj]:  P1='notes'\nNOCONVERT [kern,obj2lib]:  ERROR\n   notes.obj Not saved", nullptr},
      // what --strict adds
      {"a deletion item that names no module", krp("taks.obj tax.obj\r\n"), "--strict lib -", 2,
       "krel: taks.obj deleted nothing: the library holds no such module\nkrel: 1 lost\n", "", nullptr},
      {"a deletion item without its extension", krp("tax\r\n"), "--strict lib -", 2,
       "krel: tax deleted nothing: the library holds no such module\nkrel: 1 lost\n", "",
       [](const tempdir& d) { EXPECT_EQ(modules(d, "lib.nam"), files{"tax"}); }},
      {"an item listed twice", krp("prog.obj prog.obj\r\n"), "--strict lib", 2,
       "krel: prog.obj adds a second module named prog\nkrel: 1 lost\n", "",
       [](const tempdir& d) { EXPECT_EQ(modules(d, "lib.nam"), (files{"tax", "prog", "prog"})); }},
      {"an item without .obj beside the module it was meant to replace",
       [](const tempdir& d) {
         writefile(d / "lib.krp", "tax\r\n");
         mkobj::write(taxdesc, d / "tax.obj");
       },
       "--strict lib", 2, "krel: tax.obj adds a second module named tax\nkrel: 1 lost\n", "", nullptr},
      {"an object file without p-code",
       [](const tempdir& d) {
         writefile(d / "lib.krp", "nosym.obj\r\n");
         mkobj::write(nosymdesc, d / "nosym.obj");
       },
       "--strict lib", 2, "krel: nosym.obj holds no p-code: it has no SYMBOLS segment\nkrel: 1 lost\n", "", nullptr},
      {"an update that drops the list area",
       [withlist](const tempdir& d) {
         writefile(d / "lib.krl", withlist);
         writefile(d / "lib.krp", "");
       },
       "--strict lib -", 2, "krel: the list area of lib.krl dropped: lib.app is missing\nkrel: 1 lost\n", "",
       nullptr},
      {"an update that keeps the list area in NAME.app",
       [withlist](const tempdir& d) {
         writefile(d / "lib.krl", withlist);
         writefile(d / "lib.krp", "");
         writefile(d / "lib.app", "lst\r\n");
       },
       "--strict lib -", 0, "", "", nullptr},
      // an item's folders locate its file; the module is named by the rest
      {"items in folders replace and add modules by their names",
       [](const tempdir& d) {
         fs::create_directories(d.path / "obj/a.d/b");
         writefile(d / "lib.krp", "obj/tax.obj obj\\a.d\\b\\prog\r\n");
         mkobj::write(taxdesc, d / "obj/tax.obj");
         fs::rename(d.path / "prog.obj", d.path / "obj/a.d/b/prog.obj");
       },
       "--strict lib", 0, "", "        tax.obj will be replaced  ",
       [](const tempdir& d) {
         EXPECT_EQ(modules(d, "lib.nam"), (files{"tax", "prog"}));
         EXPECT_NE(readtext(d / "lib.nam").find("cod tax tax "), std::string::npos);
       }},
      {"a deletion item in a folder", krp("old/tax.obj\r\n"), "--strict lib -", 0, "", "tax.obj deleted",
       [](const tempdir& d) { EXPECT_EQ(modules(d, "lib.nam"), files{}); }},
      {"a folder with a name too long for an entry is still a folder",
       [](const tempdir& d) {
         fs::create_directories(d.path / "averyverylongfolder");
         writefile(d / "lib.krp", "averyverylongfolder/prog.obj\r\n");
         fs::rename(d.path / "prog.obj", d.path / "averyverylongfolder/prog.obj");
       },
       "--strict lib", 0, "", " averyverylongfolder/prog.obj new ok",
       [](const tempdir& d) { EXPECT_EQ(modules(d, "lib.nam"), (files{"tax", "prog"})); }},
      {"a folder and name longer than a file name can be",
       [](const tempdir& d) {
         std::string deep(58, 'f');
         fs::create_directories(d.path / deep);
         writefile(d / "lib.krp", deep + "/prog.obj\r\n");
         fs::rename(d.path / "prog.obj", d.path / deep / "prog.obj");
       },
       "--strict lib", 2, "krel: " + std::string(58, 'f') + "/ not saved\nkrel: 1 lost\n",
       "\nNAMETOOLONG [process2]:  P1='" + std::string(58, 'f') + "/'", nullptr},
      // a library named with its extension is that one file
      {"--list of NAME.tmp reads NAME.tmp",
       [](const tempdir& d) {
         writefile(d / "lib.krl", buildlib({{"obj", "big", "big", pattern(900, 4)}}));
         writefile(d / "lib.tmp", buildlib(taxlib()));
       },
       "--list lib.tmp", 0, "", "3 entries, 1 module, 728 bytes of data, 0 bytes of list area\n", nullptr},
      {"--verify of NAME.tmp checks NAME.tmp",
       [](const tempdir& d) {
         fs::remove(d.path / "lib.krl");
         mkobj::write(linkprogdesc, d / "prog.obj");  // whose procedures link
         writefile(d / "lib.krp", "prog.obj\r\n");
         ASSERT_EQ(runkrel2(d, "lib").rc, 0);
       },
       "--verify lib.tmp", 0, "", "lib.tmp: 4 entries, 1 module, 1 checksum checked, 0 problems", nullptr},
      {"--extract from NAME.tmp into OUT.krl",
       [](const tempdir& d) {
         fs::rename(d.path / "lib.krl", d.path / "lib.tmp");
         writefile(d / "lib.krl", buildlib({{"obj", "tax", "tax", pattern(30, 5)}}));
       },
       "--extract lib.tmp tax out.krl", 0, "", "tax: 3 entries written to out.krl\n",
       [](const tempdir& d) {
         EXPECT_FALSE(fs::exists(d.path / "out.krl.krl"));
         // the module's data are the 412 bytes of NAME.tmp, not the 30 of NAME.krl
         bytes out = readfile(d / "out.krl");
         ASSERT_GE(out.size(), 26u + 412u);
         EXPECT_EQ(bytes(out.begin() + 26, out.begin() + 26 + 412), pattern(412, 1));
       }},
      // a library named with its folders: they only locate it, in every mode
      {"--commit in long folders",
       [folders](const tempdir& d) {
         fs::create_directories(d.path / folders);
         mkobj::write(linkprogdesc, d / "prog.obj");
         writefile(d / (folders + "/lib.krp"), "prog.obj\r\n");
       },
       "--commit " + folders + "/lib", 0, "", "\ncreating - " + folders + "/lib.krl\n",
       [folders](const tempdir& d) {
         EXPECT_EQ(listing(d), (files{std::string(40, 'd'), "lib.krl", "prog.obj"}));
         EXPECT_TRUE(fs::exists(d.path / folders / "lib.krl"));
         EXPECT_FALSE(fs::exists(d.path / folders / "lib.tmp"));
       }},
      {"--list in long folders", deeplib, "--list " + folders + "/lib", 0, "",
       "4 entries, 1 module, 228 bytes of data, 0 bytes of list area\n", nullptr},
      {"--procs in long folders", deeplib, "--procs " + folders + "/lib prog", 0, "", "module prog: length 228,",
       nullptr},
      {"--verify in long folders", deeplib, "--verify " + folders + "/lib", 0, "",
       "\n" + folders + "/lib.krl: 4 entries, 1 module, 1 checksum checked, 0 problems", nullptr},
      {"--link in long folders", deeplib, "--link " + folders + "/lib", 0, "",
       "\n" + folders + "/lib.krl: 2 procedures, 2 linked", nullptr},
      {"--extract in long folders", deeplib, "--extract " + folders + "/lib prog " + folders + "/out", 0, "",
       "prog: 4 entries written to " + folders + "/out.krl\n", nullptr},
      {"--json --list in long folders", deeplib, "--json --list " + folders + "/lib", 0, "",
       "{\"library\":\"" + folders + "/lib.krl\",\"readable\":true,", nullptr},
      // names that the ANSI code page cannot hold reach the files whole
      {"--verify in a folder named in Cyrillic", libin(cyrillic), "--verify " + cyrillic + "/lib", 0, "",
       "\n" + cyrillic + "/lib.krl: 4 entries, 1 module, 1 checksum checked, 0 problems", nullptr},
      {"--commit in a folder named in Cyrillic", libin(cyrillic), "--commit " + cyrillic + "/lib", 0, "",
       "\nupdating - " + cyrillic + "/lib.krl\n",
       [cyrillic](const tempdir& d) {
         const fs::path at = d.path / fs::path(std::u8string(cyrillic.begin(), cyrillic.end()));
         std::vector<std::string> names;
         for (const auto& e : fs::directory_iterator(at)) names.push_back(e.path().filename().string());
         std::sort(names.begin(), names.end());
         EXPECT_EQ(names, (files{"lib.bak", "lib.krl", "lib.krp", "lib.lst", "lib.nam"}));
       }},
      // the limit is the last part's, and the refusal names the library
      {"--verify of a last part too long", krp(""), "--verify " + longleaf, 1, "",
       "\nNAMETOOLONG [main]:  P1='" + longleaf + "'\n" + longleaf + ".krl cannot be read\n", nullptr},
      {"--json --verify of a last part too long", krp(""), "--json --verify " + longleaf, 1, "",
       "{\"library\":\"" + longleaf + ".krl\",\"readable\":false,", nullptr},
  };
  std::vector<const char*> unlinked;
  for (const call& c : calls) {
    tempdir d;
    writefile(d / "lib.krl", lib);
    mkobj::write(progdesc, d / "prog.obj");
    try {
      c.setup(d);
    } catch (const nolinks&) {
      unlinked.push_back(c.what);
      continue;
    }
    result2 r = runkrel2(d, c.args, "SOURCE_DATE_EPOCH=1700000000");
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << "\n" << r.out;
    }
    if (c.after) {
      SCOPED_TRACE(c.what);
      c.after(d);
    }
  }
  for (const char* w : unlinked) std::printf("not run here, no symbolic link can be made: %s\n", w);
}

}  // namespace
