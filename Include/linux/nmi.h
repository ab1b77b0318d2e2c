// The NMI: its dispatcher and the NMI-watchdog bookkeeping. No NMI is ever delivered here (OS/2
// owns it); callers that use the interface find it consistent.
#pragma once
#include "linux/types.h"

namespace tavro {

struct pt_regs;

// 0 none, 1 timer-driven, 2 local APIC.
extern int nmi_watchdog;
// 0 never set up, 1 active, -1 switched off.
extern int nmi_active;

// Tells the watchdog the CPU is not stuck.
void touch_nmi_watchdog(void);

// A callback answering non-zero when it handled the NMI.
typedef int (*nmi_callback_t)(pt_regs* regs, int cpu);
void set_nmi_callback(nmi_callback_t callback);
void unset_nmi_callback(void);
// Counts the NMI, calls the callback (and the default handler when it answers 0) at NMI level.
void do_nmi(pt_regs* regs, long error_code);

// The local-APIC NMI source for another driver: 0, or -EBUSY while it is reserved.
int reserve_lapic_nmi(void);
void release_lapic_nmi(void);
void disable_timer_nmi_watchdog(void);
void enable_timer_nmi_watchdog(void);

}  // namespace tavro
