// Stand-in for the double-fault handler that the init thread's core set-up installs.
#include "os2/qvinit.h"

namespace tavro {

void QV_init_doublefault(void) {}

}  // namespace tavro
