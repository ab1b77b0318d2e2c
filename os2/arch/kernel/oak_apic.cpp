// The local APIC is OS/2's: the interrupt layer only reports that it does not touch it.
#include "asm/apic.h"
#include "os2/qv_host_services.h"

namespace tavro {

void disable_local_APIC(void) { QV_not_implemented("disable_local_APIC", "oak_apic"); }

}  // namespace tavro
