// The shut-down of linked code, which every release of a started entry's
// data goes through (the start-up, which loads, is runtime/interp.h).
#pragma once

namespace krel {

// entry j's procedure unlinked; at its module's last use (usage 1) the
// module's buffer put back as the conversion wrote it. 0 after a report.
int p_term(int j);

}  // namespace krel
