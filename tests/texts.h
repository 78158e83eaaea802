// The banner and usage text of the krel command, as the tests expect them.
#pragma once
#include <string>

namespace krtest {

inline const std::string banner = "\nkrel 2.2 (07/10/90)\nlibrarian of p-code object modules, portable edition";
inline const std::string usage =
    "\n\nSYNTAX: krel <name> [<->]\n\n   <name>. is list of objects to process\n   - objects will be "
    "deleted\n\n   <name>.krl the resulting krel\n   <name>.bak backup of krel\n   <name>.nam report "
    "krel contents\n   <name>.lst report procedure & functions\n\n   Only <name>.krl is need for "
    "execution\n\nEXAMPLES:\n   To add or replace:\n   krel new  \n\n   To delete:\n   krel new -\n";

}  // namespace krtest
