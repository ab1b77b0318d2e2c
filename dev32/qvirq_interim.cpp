// Until the interrupt glue exists no line is the driver's.
#include "dev32/qvstrat.h"

namespace tavro {

u32 QV_IRQEntry(u32) { return 0; }

}  // namespace tavro
