// TEMPORARY until the conversion lands (removed at integration).
#include "convert/converto.h"
#include "runtime/pfnames.h"

namespace krel {

uint16_t convertobj(const char*, dos::farptr, uint16_t, uint16_t*) { return 0; }
char* get_pfnames(dos::farptr, char*, uint16_t) { return nullptr; }

}  // namespace krel
