// Bringing up other CPUs. There are none: the boot CPU is the only one OS/2 gives the kernel.
#include "linux/smp.h"
#include "os2/qv_host_services.h"

namespace tavro {

int __cpu_up(unsigned int) { return 0; }

// The trampoline page of the other CPUs' start-up; nothing calls it.
void smp_alloc_memory(void) { QV_not_implemented("smp_alloc_memory", "oak_smpboot"); }

}  // namespace tavro
