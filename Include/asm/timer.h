// Timer sources of the architecture layer: "pit" once time_init has chosen it, "none" before.
// Only their names, set-up, per-tick hook and delay loop are used here: OS/2 keeps the time of
// day, so nothing interpolates between ticks.
#pragma once
#include "asm/ptrace.h"
#include "linux/interrupt.h"
#include "linux/types.h"

namespace tavro {

struct timer_opts {
  const char* name;
  int (*init)(char* override);  // 0: usable
  void (*mark_offset)(void);
  unsigned long (*get_offset)(void);
  unsigned long long (*monotonic_clock)(void);
  void (*delay)(unsigned long loops);
} __packed;
static_assert(sizeof(timer_opts) == 24);

extern timer_opts timer_pit;
extern timer_opts timer_none;
extern timer_opts* cur_timer;
// The "clock=" option: at most 9 characters.
extern char timer_clock_option[10];
extern int timer_pit_count;

// The first candidate whose init accepts timer_clock_option; panics when none does.
timer_opts* select_timer(void);
void clock_fallback(void);
// Boot option "clock=": 1.
int clock_setup(char* str);

// The tick: line 0, with xtime_lock held for writing around do_timer.
irqreturn_t timer_interrupt(int irq, void* dev_id, pt_regs* regs);
void time_init(void);
void setup_timer(void);

}  // namespace tavro
