// One processor online, the possible ones, and the per-CPU TLB record of the address space in use.
#include "asm/mmu_context.h"
#include "linux/smp.h"

namespace tavro {

unsigned long cpu_online_map = 1;
// Marked by the host's init thread.
unsigned long cpu_callout_map;
tlb_state cpu_tlbstate[NR_CPUS] = {{&init_mm, 0}};

}  // namespace tavro
