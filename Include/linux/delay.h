// Busy-wait delays, counted in loops of the current timer source's delay routine and scaled by
// the calibrated loops_per_jiffy.
#pragma once
#include "linux/types.h"

namespace tavro {

// Delay-loop count per tick: 4096 until calibrated.
extern unsigned long loops_per_jiffy;

void __delay(unsigned long loops);
// xloops: microseconds × 2^32 / 10^6, or nanoseconds × 2^32 / 10^9.
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

inline void udelay(unsigned long usecs) { __udelay(usecs); }
inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

}  // namespace tavro
