// One processor: the CPU masks and the per-CPU number the kernel asks for. Every cross-CPU
// path of the kernel finds no other CPU to act on.
#pragma once
#include "linux/types.h"

namespace tavro {

constexpr u32 NR_CPUS = 1;

// Online CPUs (bit 0 only) and the possible ones, marked by the host's init thread.
extern unsigned long cpu_online_map;
extern unsigned long cpu_callout_map;

inline int smp_processor_id(void) { return 0; }
inline int num_online_cpus(void) {
  int n = 0;
  for (unsigned long m = cpu_online_map; m; m &= m - 1) n++;
  return n;
}
inline bool cpu_online(u32 cpu) { return cpu < 32 && (cpu_online_map >> cpu) & 1; }
inline bool cpu_isset(u32 cpu, unsigned long mask) { return cpu < 32 && (mask >> cpu) & 1; }
// The lowest CPU of a mask; 32 for an empty one.
inline u32 first_cpu(unsigned long mask) { return mask ? (u32)__builtin_ctzl(mask) : 32; }

// Runs func(info) on every other online CPU, waiting until each has started it (and, with
// wait, finished). There is none: 0 at once, func not called. retry is not used.
int smp_call_function(void (*func)(void* info), void* info, int retry, int wait);
// Asks another CPU to reschedule; only a task on another CPU needs it, and none exists.
void smp_send_reschedule(int cpu);
// Stops the other CPUs and this CPU's local APIC; ends with interrupts enabled.
void smp_send_stop(void);
// Brings a CPU up: nothing to do, 0.
int __cpu_up(unsigned int cpu);
// The boot code's low memory for other CPUs' start-up: not provided.
void smp_alloc_memory(void);

}  // namespace tavro
