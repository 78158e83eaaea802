// Which entries belong to a module, said once for every reader. A "cod" or
// "sta" entry belongs to the module whose name is its objname byte for
// byte: the retention pass copies exactly those with their module, and the
// loader finds an entry's module the same way. Every other entry type is a
// top-level entry. A name given from outside (an item, a module asked for,
// a called procedure) is lower-cased before it is looked up; stored names
// are never folded, so an entry whose objname differs from its module's
// name in case only belongs to no module.
#pragma once

namespace krel::libfmt {

// a "cod" or "sta" entry: the pieces of a module
bool ismember(const char* type);
// an entry of that type and objname belongs to the module named module
bool ownedby(const char* type, const char* objname, const char* module);

}  // namespace krel::libfmt
