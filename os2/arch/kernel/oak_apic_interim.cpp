// Stand-in for the local APIC of the interrupt layer, until its code exists.
#include "asm/apic.h"
#include "os2/qv_host_services.h"

namespace tavro {

void disable_local_APIC(void) { QV_not_implemented("disable_local_APIC", "oak_apic"); }

}  // namespace tavro
