// A small token reader over the library input stream, offered to a host.
#pragma once

namespace krel {

// the next character that is not a blank; the blanks after it are consumed
char gettokenc();
// gettokenc as an unsigned char, or EOF at the end of the stream
int gettokeni();
// One token into the caller's buffer at *pp, blank-separated (d is a blank)
// or enclosed in d; *pp moves past the token's zero byte. The white space
// after the token is consumed. End of file ends a token where it stands.
char* gettoken(char** pp, char d);
// the enclosed form: reads up to the closing d (a backslash before d stands
// for d) and returns the slot holding the character read after it
char* movedeli(char* p, char d);

}  // namespace krel
