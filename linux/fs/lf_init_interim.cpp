// Stand-in for the start-up of the buffer cache, until its code exists: start_kernel's
// buffer_init sets nothing up.
#include "linux/init.h"

namespace tavro {

void buffer_init(void) {}

}  // namespace tavro
