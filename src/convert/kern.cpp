#include "convert/kern.h"

#include "library/save.h"

namespace krel {

int k_save(int i, std::FILE* n) { return savelib(i, n); }

}  // namespace krel
