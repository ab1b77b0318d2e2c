// The tick count: OS/2's millisecond counter scaled to 310 ticks a second, set by every
// interrupt entry, so that the kernel's conversions at HZ 310 give real time.
#pragma once
#include "linux/types.h"

namespace tavro {

// One object: jiffies is the low word of jiffies_64 (i386 is little-endian), so a reader of
// jiffies never sees a value the 64-bit count did not hold.
extern u64 jiffies_64;
extern unsigned long volatile jiffies;

}  // namespace tavro
