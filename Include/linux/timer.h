// The timer wheel: timer_list callbacks run in the TIMER softirq (on the host's service thread)
// once jiffies has passed their expiry. Five levels of slots: 256 of one jiffy, then four of 64
// slots each 64 times coarser; a timer moves down a level when the wheel passes its slot.
#pragma once
#include "linux/list.h"
#include "linux/percpu.h"
#include "linux/sched.h"

namespace tavro {

constexpr u32 TIMER_MAGIC = 0x4b87ad6e;
// Links of a timer taken off the wheel.
constexpr u32 TIMER_POISON_NEXT = 0x00100100;
constexpr u32 TIMER_POISON_PREV = 0x00200200;

constexpr int TVN_BITS = 6;
constexpr int TVR_BITS = 8;
constexpr u32 TVN_SIZE = 1u << TVN_BITS;
constexpr u32 TVR_SIZE = 1u << TVR_BITS;
constexpr u32 TVN_MASK = TVN_SIZE - 1;
constexpr u32 TVR_MASK = TVR_SIZE - 1;

struct tvec_s {
  list_head vec[TVN_SIZE];
} __packed;

struct tvec_root_s {
  list_head vec[TVR_SIZE];
} __packed;

// One per CPU. The lock is always taken with interrupts disabled.
struct tvec_t_base_s {
  spinlock_t lock;
  u32 timer_jiffies;           // the next jiffy the wheel has not processed
  timer_list* running_timer;   // the timer whose callback runs now
  tvec_root_s tv1;
  tvec_s tv2, tv3, tv4, tv5;
} __packed;
static_assert(sizeof(tvec_t_base_s) == 12 + 256 * 8 + 4 * 64 * 8);

// The boot CPU's wheel (not a row of the per-CPU table).
extern tvec_t_base_s per_cpu__tvec_bases;

inline void init_timer(timer_list* timer) {
  timer->base = nullptr;
  timer->magic = TIMER_MAGIC;
  spin_lock_init(&timer->lock);
}
inline int timer_pending(const timer_list* timer) { return timer->base != nullptr; }

// 1 when the timer was pending, else 0. Arming a timer without a function is refused.
int __mod_timer(timer_list* timer, unsigned long expires);
int mod_timer(timer_list* timer, unsigned long expires);
inline void add_timer(timer_list* timer) { __mod_timer(timer, timer->expires); }
void add_timer_on(timer_list* timer, int cpu);
// 1 when it was pending, else 0.
int del_timer(timer_list* timer);
// Removes the timer and waits until its callback no longer runs; the number of removals.
// Interrupt context (a callback among them) does not wait.
int del_timer_sync(timer_list* timer);

// Sets up the boot CPU's wheel and its softirq; called by sched_init.
void init_timers(void);
void init_timers_cpu(int cpu);
void run_local_timers(void);
// For the service thread's round: while no OS/2 tick comes and timers are armed, refreshes
// jiffies and marks the timer softirq pending; whether it did.
bool QV_drive_wheel_without_tick(void);

// ---- the per-tick work ----

// Called by the tick with xtime_lock held for writing.
void do_timer(pt_regs* regs);
void update_process_times(int user_tick);
void update_one_process(task_struct* p, unsigned long user, unsigned long system, int cpu);

// Wall time up to which the wall clock has been advanced, in jiffies.
extern unsigned long wall_jiffies;

}  // namespace tavro
