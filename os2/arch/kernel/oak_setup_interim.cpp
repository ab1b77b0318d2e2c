// Stand-in of the boot code until its code exists: the run-time instruction patching that
// changes nothing.
#include "asm/processor.h"

namespace tavro {

void apply_alternatives(void*, void*) {}

}  // namespace tavro
