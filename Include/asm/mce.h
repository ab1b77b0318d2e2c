// Machine checks: the "nomce"/"mce" switch, the bank count only vendor set-up would fill, and
// the poll for corrected errors on the shared work queue.
#pragma once
#include "asm/param.h"
#include "linux/types.h"

namespace tavro {

struct cpuinfo_x86;
struct pt_regs;
struct work_struct;

// 0 by default, 1 after "nomce", -1 after "mce".
extern int mce_disabled;
extern u32 nr_mce_banks;
// The handler the exception would call; never called here.
extern void (*machine_check_vector)(pt_regs* regs, long error_code);

// The poll's period: 15 seconds of ticks.
constexpr unsigned long MCE_RATE = 15 * HZ;

// The end of identify_cpu: the vendor's machine-check set-up, unless "nomce".
void mcheck_init(cpuinfo_x86* c);
// The poll's delayed work item.
work_struct* mce_poll_work(void);

}  // namespace tavro
