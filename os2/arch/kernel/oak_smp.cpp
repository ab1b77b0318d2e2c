// One processor online, the possible ones, and the per-CPU TLB record of the address space in use.
#include "asm/mmu_context.h"
#include "linux/module.h"
#include "linux/smp.h"

namespace tavro {

unsigned long cpu_online_map = 1;
EXPORT_SYMBOL(cpu_online_map);
// Marked by the host's init thread.
unsigned long cpu_callout_map;
EXPORT_SYMBOL(cpu_callout_map);
tlb_state cpu_tlbstate[NR_CPUS] = {{&init_mm, 0}};

}  // namespace tavro
