// Per-CPU tick accounting of the scheduler and the interrupt counts of do_IRQ.
#pragma once
#include "linux/percpu.h"
#include "linux/types.h"

namespace tavro {

constexpr u32 NR_IRQS = 224;

struct cpu_usage_stat {
  u64 user, nice, system, softirq, irq, idle, iowait;
} __packed;
static_assert(sizeof(cpu_usage_stat) == 56);

struct kernel_stat {
  cpu_usage_stat cpustat;
  u32 irqs[NR_IRQS];
} __packed;
static_assert(sizeof(kernel_stat) == 952);

DECLARE_PER_CPU(kernel_stat, kstat);
#define kstat_this_cpu __get_cpu_var(kstat)

}  // namespace tavro
