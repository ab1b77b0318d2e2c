// The interrupt path's entries into the kernel.
#pragma once
#include "asm/ptrace.h"

namespace tavro {

// Runs the handlers of the line in regs.orig_eax's low byte; answers 1.
unsigned int do_IRQ(struct pt_regs regs);
// Runs the pending softirqs.
void do_softirq(void);

}  // namespace tavro
