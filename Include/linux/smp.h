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

}  // namespace tavro
