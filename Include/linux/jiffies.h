// The tick count: OS/2's millisecond counter scaled to 310 ticks a second, set by every
// interrupt entry and by qv_jiffies_now, so that the kernel's conversions at HZ 310 give real
// time.
#pragma once
#include "linux/types.h"

namespace tavro {

// One object: jiffies is the low word of jiffies_64 (i386 is little-endian), so a reader of
// jiffies never sees a value the 64-bit count did not hold.
extern u64 jiffies_64;
extern unsigned long volatile jiffies;

// jiffies_64 read whole. Its writers keep interrupts off, which does not keep out a reader:
// one parked between its two loads would combine halves of two counts (2^32 off at the carry),
// so the high word is read before and after the low one until both agree.
inline u64 qv_read_jiffies_64(void) {
  const volatile u32* w = reinterpret_cast<const volatile u32*>(&jiffies_64);
  u32 high, low;
  do {
    high = w[1];
    low = w[0];
  } while (high != w[1]);
  return (u64)high << 32 | low;
}

// jiffies brought up to OS/2's millisecond counter first: what counts a time-out or a timer's
// expiry from now reads it this way. The interrupt entry alone leaves it up to an OS/2 tick
// behind, and an expiry counted from that comes early. Any context.
unsigned long qv_jiffies_now(void);

// jiffies_64 brought up to date, read under xtime_lock's read side.
u64 get_jiffies_64(void);

inline bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

}  // namespace tavro
