// The interrupt-level fields of a thread's preemption count, and the per-CPU interrupt
// statistics record.
#pragma once
#include "asm/thread_info.h"
#include "linux/smp.h"

namespace tavro {

constexpr s32 PREEMPT_MASK = 0x000000FF;
constexpr s32 SOFTIRQ_MASK = 0x0000FF00;
constexpr s32 HARDIRQ_MASK = 0x00FF0000;
constexpr s32 SOFTIRQ_OFFSET = 0x00000100;
constexpr s32 HARDIRQ_OFFSET = 0x00010000;
constexpr s32 PREEMPT_ACTIVE = 0x04000000;

inline s32 preempt_count(void) { return current_thread_info()->preempt_count; }
inline s32 hardirq_count(void) { return preempt_count() & HARDIRQ_MASK; }
inline s32 softirq_count(void) { return preempt_count() & SOFTIRQ_MASK; }
// At hard-interrupt or softirq level (also a task with bottom halves off). Needs a Linux stack.
inline int in_interrupt(void) { return (preempt_count() & (SOFTIRQ_MASK | HARDIRQ_MASK)) != 0; }
inline int in_irq(void) { return hardirq_count() != 0; }

struct irq_cpustat_t {
  u32 __softirq_pending;  // bit n: softirq vector n pending
  u32 idle_timestamp;     // jiffies when the idle loop last went idle
  u32 __nmi_count;
  u32 apic_timer_irqs;
} __packed;
static_assert(sizeof(irq_cpustat_t) == 16);

extern irq_cpustat_t irq_stat[NR_CPUS];

}  // namespace tavro
