// Message stubs of the kernel's miscellaneous entry points.
#include "os2/qv_host_services.h"

namespace tavro {

// There is no profiling timer to program.
int setup_profiling_timer(unsigned int) {
  QV_not_implemented("setup_profiling_timer", "oo_miscw");
  return 0;
}

}  // namespace tavro
