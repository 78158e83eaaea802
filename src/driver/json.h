// The --json form of the inspection listings: one JSON document on standard
// output. A small writer that keeps the commas and escapes the strings; the
// messages said while a listing is made are caught and written into the
// document as records instead of being printed among it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/msg.h"

namespace krel {

class jsonw {
 public:
  jsonw& obj();
  jsonw& arr();
  jsonw& end();  // closes the innermost object or array
  jsonw& key(const char* k);
  jsonw& str(const char* v);
  jsonw& str(const std::string& v) { return str(v.c_str()); }
  jsonw& num(long long v);
  jsonw& boolean(bool v);
  jsonw& null();
  // the document with a line feed, to stdout
  void print() const;
  const std::string& text() const { return out; }

 private:
  void value();
  jsonw& open(char o, char c);
  std::string out;
  std::vector<bool> first;  // per open container: nothing written in it yet
  std::vector<char> closer;
  bool afterkey = false;
};

// One caught message: code, tag, parameters and the detail as printed.
struct caught {
  std::string code, tag, detail;
  std::vector<std::string> param;
};

// Catches every message from construction to destruction.
class catcher {
 public:
  catcher();
  ~catcher();
  catcher(const catcher&) = delete;
  catcher& operator=(const catcher&) = delete;
  std::vector<caught> got;
};

// a caught message as {"code","tag","entry","detail","text"}: entry is what
// the message is about (its parameters but the last, joined by blanks),
// detail its last parameter ("ERROR" or the detail given whole when it has
// none)
void jsonmessage(jsonw& j, const caught& m);
void jsonmessages(jsonw& j, const char* k, const std::vector<caught>& v);

}  // namespace krel
