// The clock tick and the time of day. The tick is OS/2's timer callback, registered as line 0;
// the time of day is OS/2's, read from its global information segment. jiffies is refreshed by
// the interrupt entry, not here.
#include "asm/errno.h"
#include "asm/timer.h"
#include "linux/irq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/time.h"
#include "linux/timer.h"
#include "linux/module.h"
#include "os2/cpu.h"
#include "os2/infoseg.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

// (-300 s of ticks mod 310) x 10^9 / 310, the part of a second the tick count starts at.
constexpr s32 kInitialNsec = 212903196;
constexpr u32 kHundredthUsec = 10000;
constexpr u32 kMaxHundredth = 99;

}  // namespace

irqreturn_t timer_interrupt(int, void*, pt_regs* regs) {
  write_seqlock(&xtime_lock);
  cur_timer->mark_offset();
  do_timer(regs);
  write_sequnlock(&xtime_lock);
  return IRQ_HANDLED;
}

// OS/2 counts whole seconds and hundredths; the two are read as one pair (the seconds again
// after the hundredths, until they agree), so a reading never pairs the hundredths of one
// second with another second.
void do_gettimeofday(timeval* tv) {
  const volatile os2_gis* gis = qv_InfoSegGDTPtr;
  if (!gis) {
    tv->tv_sec = qv_tz_warp;
    tv->tv_usec = 0;
    return;
  }
  u32 seconds, hundredths;
  do {
    seconds = gis->SIS_BigTime;
    hundredths = gis->SIS_HunTime;
  } while (seconds != gis->SIS_BigTime);
  if (hundredths > kMaxHundredth) hundredths = kMaxHundredth;
  tv->tv_sec = (s32)seconds + qv_tz_warp;
  tv->tv_usec = (s32)(hundredths * kHundredthUsec);
}
EXPORT_SYMBOL(do_gettimeofday);

// The time of day belongs to OS/2, which offers no service to set it; keeping an offset of our
// own would part the Linux clocks from OS/2's file times and programs.
int do_settimeofday(timespec*) { return -EPERM; }
EXPORT_SYMBOL(do_settimeofday);

void time_init(void) {
  timeval tv;
  do_gettimeofday(&tv);
  u32 flags = cpu_save_flags();
  cpu_cli();
  write_seqlock(&xtime_lock);
  // No line may have refreshed jiffies yet: the wall clock counts from OS/2's counter now, so
  // that the first tick adds only what passed since.
  qv_update_jiffies();
  wall_jiffies = jiffies;
  xtime.tv_sec = tv.tv_sec;
  xtime.tv_nsec = kInitialNsec;
  wall_to_monotonic.tv_sec = -tv.tv_sec;
  wall_to_monotonic.tv_nsec = -kInitialNsec;
  write_sequnlock(&xtime_lock);
  cpu_restore_flags(flags);

  cur_timer = select_timer();
  printk(KERN_INFO "Using %s for high-res timesource\n", cur_timer->name);
  time_init_hook();
}

}  // namespace tavro
