// Looking inside a library without changing it: --list, --procs, --verify,
// --extract and --link. Each takes the arguments that follow the options
// (args[0] is the base name) and returns the exit code of the run. Each
// registers the library first, and --link runs host code: all re-sort the
// table.
#pragma once

namespace krel {

int look_list(int n, char** args);
int look_procs(int n, char** args);
int look_verify(int n, char** args);
int look_extract(int n, char** args);
int look_link(int n, char** args);

}  // namespace krel
