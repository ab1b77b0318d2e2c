// Interval and POSIX timers, and the clocks of the clock calls. Every value is counted in
// jiffies with HZ 310; expiries run in the timer softirq and signal through preallocated
// queue entries. A timer of a thread group lives until it is deleted or the group's signal
// state goes.
#pragma once
#include "asm/spinlock.h"
#include "linux/list.h"
#include "linux/sched.h"
#include "linux/time.h"
#include "linux/types.h"

// Macros, as the C library's of the same names and values may already be.
#ifndef TIMER_ABSTIME
#define TIMER_ABSTIME 1
#endif
#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#endif

namespace tavro {

struct siginfo;
struct sigqueue;
struct signal_struct;

// ---- interval timers ----

constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;

struct itimerval {
  timeval it_interval;
  timeval it_value;
} __packed;
static_assert(sizeof(itimerval) == 16);

int do_getitimer(int which, itimerval* value);
int do_setitimer(int which, itimerval* value, itimerval* ovalue);
// The function of every task's real_timer: SIGALRM to the task's group, and the next period.
void it_real_fn(u32 data);

// ---- POSIX timers ----

struct itimerspec {
  timespec it_interval;
  timespec it_value;
} __packed;
static_assert(sizeof(itimerspec) == 16);

constexpr int MAX_CLOCKS = 6;

struct k_itimer {
  list_head list;        // on the thread group's signal->posix_timers
  spinlock_t it_lock;
  s32 it_clock;
  s32 it_id;             // -1 while none is assigned
  s32 it_overrun;        // overruns since the last signal; -1 after a re-arm
  s32 it_overrun_last;   // what timer_getoverrun reports
  s32 it_requeue_pending;  // bit 0: a signal waits to be taken; the rest counts generations
  s32 it_sigev_notify;
  s32 it_sigev_signo;
  u32 it_sigev_value;
  u32 it_incr;           // the period in jiffies; 0 for a one-shot timer
  task_struct* it_process;
  timer_list it_timer;   // its back link holds 1 while the timer is inactive
  sigqueue* sigq;
} __packed;
static_assert(sizeof(k_itimer) == 88);
static_assert(__builtin_offsetof(k_itimer, it_incr) == 44);
static_assert(__builtin_offsetof(k_itimer, it_timer) == 52);
static_assert(__builtin_offsetof(k_itimer, sigq) == 84);

// A clock: null operations take the default behaviour; res 0 means not registered.
struct k_clock {
  u32 res;  // ns
  int (*clock_set)(timespec* tp);
  int (*clock_get)(timespec* tp);
  int (*nsleep)(int which_clock, int flags, timespec* t);
  int (*timer_set)(k_itimer* timr, int flags, itimerspec* new_setting, itimerspec* old_setting);
  int (*timer_del)(k_itimer* timr);
  void (*timer_get)(k_itimer* timr, itimerspec* cur_setting);
} __packed;
static_assert(sizeof(k_clock) == 28);

extern k_clock posix_clocks[MAX_CLOCKS];

// An id above 5 prints "POSIX clock register failed for clock_id %d\n" and registers nothing.
void register_posix_clock(int clock_id, k_clock* new_clock);
// The monotonic time: OS/2's millisecond count since its start, which no clock setting moves.
int do_posix_clock_monotonic_gettime(timespec* tp);
// The signal of an interval timer was taken: re-arm it (called by dequeue_signal).
void do_schedule_next_timer(siginfo* info);
// Deletes every timer of a thread group whose signal state goes.
void exit_itimers(signal_struct* sig);
// The restart of an interrupted relative clock_nanosleep.
long clock_nanosleep_restart(restart_block* restart_block);

}  // namespace tavro
