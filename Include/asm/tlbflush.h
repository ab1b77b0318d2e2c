// Flushes of cached translations. One CPU is online, so each acts on this processor only:
// a CR3 reload, or INVLPG for one page.
#pragma once
#include "asm/pgtable.h"
#include "os2/cpu.h"

namespace tavro {

// This processor's flushes: a reload of CR3 with its own value drops every translation that
// is not global; INVLPG drops one page's.
inline void __flush_tlb(void) { cpu_write_cr(3, cpu_read_cr(3)); }
inline void __flush_tlb_one(unsigned long address) { cpu_invlpg((u32)address); }

// The translations of the current task's address space.
void flush_tlb_current_task(void);

}  // namespace tavro
