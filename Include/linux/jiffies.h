// The tick count. It holds OS/2 milliseconds, copied in by the interrupt entry, while every
// conversion of the kernel assumes 310 ticks a second.
#pragma once
#include "linux/types.h"

namespace tavro {

// One object: jiffies is the low word of jiffies_64 (i386 is little-endian), so a reader of
// jiffies never sees a value the 64-bit count did not hold.
extern u64 jiffies_64;
extern unsigned long volatile jiffies;

}  // namespace tavro
