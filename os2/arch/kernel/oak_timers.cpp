// Timer sources and the busy-wait delays. Only "pit" is a candidate; "none" serves until
// time_init has chosen. Delays scale by the calibrated global loops_per_jiffy: the per-CPU
// records nothing fills would make every delay return at once.
#include "asm/param.h"
#include "asm/timer.h"
#include "linux/delay.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/string.h"

namespace tavro {

namespace {

// PIT counts per tick at HZ 310.
constexpr int LATCH = 3849;
constexpr u32 kUsecToXloops = 4294;  // 2^32 / 10^6
constexpr u32 kNsecToXloops = 5;     // 2^32 / 10^9, rounded up

// Counts down to below zero; the asm keeps the optimiser from removing the loop.
void delay_loop(unsigned long loops) {
  s32 d = (s32)loops;
  if (d <= 0) return;
  asm volatile("1:\n\tdecl %0\n\tjns 1b" : "+r"(d));
}

void mark_offset_none(void) {}
unsigned long get_offset_none(void) { return 0; }
unsigned long long monotonic_clock_none(void) { return 0; }
int init_none(char*) { return 0; }

int timer_pit_init(char* override) {
  if (override[0] && strncmp(override, "pit", 3))
    printk(KERN_ERR "Warning: clock= override failed. Defaulting to PIT\n");
  timer_pit_count = LATCH;
  return 0;
}

// Never called: nothing interpolates between ticks.
unsigned long get_offset_pit(void) { return 0; }

timer_opts* const timers[] = {&timer_pit, nullptr};

}  // namespace

timer_opts timer_pit = {"pit", timer_pit_init, mark_offset_none, get_offset_pit, monotonic_clock_none,
                        delay_loop};
timer_opts timer_none = {"none", init_none, mark_offset_none, get_offset_none, monotonic_clock_none,
                         delay_loop};
timer_opts* cur_timer = &timer_none;
char timer_clock_option[10];
int timer_pit_count;

timer_opts* select_timer(void) {
  for (timer_opts* const* t = timers; *t; t++)
    if ((*t)->init && !(*t)->init(timer_clock_option)) return *t;
  panic("select_timer: Cannot find a suitable timer\n");
}

void clock_fallback(void) { cur_timer = &timer_pit; }

int clock_setup(char* str) {
  if (str) strlcpy(timer_clock_option, str, sizeof timer_clock_option);
  return 1;
}
__setup("clock=", clock_setup);

void __delay(unsigned long loops) { cur_timer->delay(loops); }

// 32-bit arithmetic as the i386 code: the high word of x x loops_per_jiffy, times HZ.
void __const_udelay(unsigned long xloops) {
  u32 loops = (u32)(((u64)(u32)xloops * (u32)loops_per_jiffy) >> 32);
  __delay(loops * (u32)HZ);
}

void __udelay(unsigned long usecs) { __const_udelay(usecs * kUsecToXloops); }
void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * kNsecToXloops); }

}  // namespace tavro
