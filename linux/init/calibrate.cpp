// li_calibrate: the delay loop's count per tick. jiffies changes only at interrupt entries,
// about ten at a time here (OS/2's 32 ms tick at HZ 310), so the loops found to fill one change
// fill that many jiffies: the count is divided by the mean step the search saw.
#include "asm/param.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"

namespace tavro {

namespace {

constexpr int kPrecision = 8;

// The step sizes of every change waited for.
struct steps {
  u64 jiffies = 0;
  u32 changes = 0;
};

// Busy-waits for the next change of jiffies and returns its new value.
unsigned long next_tick(steps* seen) {
  unsigned long before = jiffies, now;
  while ((now = jiffies) == before) asm volatile("pause" ::: "memory");
  seen->jiffies += now - before;
  seen->changes++;
  return now;
}

}  // namespace

void calibrate_delay(void) {
  steps seen;
  loops_per_jiffy = 1 << 12;
  printk("Calibrating delay loop... ");
  while ((loops_per_jiffy <<= 1) != 0) {
    unsigned long ticks = next_tick(&seen);
    __delay(loops_per_jiffy);
    if (jiffies != ticks) break;
  }
  loops_per_jiffy >>= 1;
  unsigned long loopbit = loops_per_jiffy >> 1;
  for (int pass = 0; pass < kPrecision && loopbit; pass++, loopbit >>= 1) {
    loops_per_jiffy |= loopbit;
    unsigned long ticks = next_tick(&seen);
    __delay(loops_per_jiffy);
    if (jiffies != ticks) loops_per_jiffy &= ~loopbit;
  }
  // Each step is at least 1, so the mean is too.
  if (seen.jiffies) loops_per_jiffy = (unsigned long)((u64)loops_per_jiffy * seen.changes / seen.jiffies);
  printk("%lu.%02lu BogoMIPS\n", loops_per_jiffy / (500000 / HZ), (loops_per_jiffy / (5000 / HZ)) % 100);
}

}  // namespace tavro
