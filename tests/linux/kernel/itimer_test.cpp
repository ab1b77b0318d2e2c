// Interval timers, POSIX timers and clocks, made by Linux tasks of a booted scheduler with the
// OS/2 tick running; one OS/2 tick is about 10 jiffies. The rows run in order in one task and
// print what they saw; the test compares the lines.
#include <gtest/gtest.h>

#include <string>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/kernel/signal_tasks.h"

#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/syscall.h"
#include "os2/qvioctl.h"
#include "linux/capability.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/posix-timers.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/timer.h"

extern "C" int QVRX_INITCALL_6init_posix_timers(void);

// Inside the driver's namespace, so that its names win over the C library's.
namespace tavro {
namespace {

using linux_tasks::LinuxTasks;
using signal_tasks::Identity;

class Timers : public signal_tasks::SignalTasks {
 protected:
  void boot_timers() {
    boot();
    on_flat([] { QVRX_INITCALL_6init_posix_timers(); }, &init_task);
  }
};

constexpr u32 kHandler = 0x00012340;
// How late a busy host may let a task see an event (the jiffies of a tick are charged
// together, and a late tick brings more of them) is the host's: bounds on lateness only tell
// an event from one that never comes, five seconds of machine time, far above any real lag.
constexpr u32 kLate = 5 * HZ;

struct Row {
  const char* name;
  void (*run)(char* out, int size);
  const char* expect;
};

struct Seen {
  char text[32][128];
  volatile u32 done;
};

// ---- helpers the rows call (driver code) ----

// Waits for sig with a time-out in jiffies: the signal, or the wait's answer.
long take(int sig, u32 timeout, siginfo* info) {
  sigset_t set;
  siginitset(&set, sigmask(sig));
  timespec ts;
  jiffies_to_timespec(timeout, &ts);
  return sys_rt_sigtimedwait(&set, info, &ts, sizeof set);
}

void sleep_jiffies(u32 j) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout((long)j);
}

u32 charged(const task_struct* t) { return t->utime + t->stime; }

itimerval tv(s32 isec, s32 iusec, s32 sec, s32 usec) { return {{isec, iusec}, {sec, usec}}; }

// ---- interval timers ----

void real_second(char* out, int size) {
  itimerval v = tv(0, 0, 1, 0);
  u32 start = jiffies;
  long set = sys_setitimer(ITIMER_REAL, &v, nullptr);
  siginfo info;
  long sig = take(SIGALRM, 310 + kLate, &info);
  u32 took = jiffies - start;
  snprintf(out, size, "%ld %ld after 310 %d code %d", set, sig, took >= 310, info.si_code);
}

void real_periods(char* out, int size) {
  task_struct* me = current;
  itimerval v = tv(0, 100000, 0, 100000);
  sys_setitimer(ITIMER_REAL, &v, nullptr);
  u32 expiry[4];
  siginfo info;
  for (u32& e : expiry) {
    take(SIGALRM, 31 + kLate, &info);
    e = me->real_timer.expires;  // the next one
  }
  itimerval off = {};
  sys_setitimer(ITIMER_REAL, &off, nullptr);
  // Counted from the last expiry, each is whole periods after the one before: one, or more
  // when the host woke this task after a later expiry had passed already.
  bool whole = true;
  for (int k = 0; k < 3; k++) whole = whole && expiry[k + 1] > expiry[k] && (expiry[k + 1] - expiry[k]) % 31 == 0;
  snprintf(out, size, "whole periods of 31 %d pending %d", whole, timer_pending(&me->real_timer) ? 1 : 0);
}

bool pending_now(int sig) {
  task_struct* me = current;
  return sigismember(&me->pending.signal, sig) || sigismember(&me->signal->shared_pending.signal, sig);
}

// Spins at ring 0 until sig is pending or `limit` jiffies of CPU time were charged: the
// jiffies charged meanwhile.
u32 spin_for(int sig, u32 limit) {
  task_struct* me = current;
  u32 start = charged(me);
  while (!pending_now(sig) && charged(me) - start < limit) {
  }
  return charged(me) - start;
}

void prof_spinning(char* out, int size) {
  task_struct* me = current;
  itimerval v = tv(0, 0, 0, 500000);
  sys_setitimer(ITIMER_PROF, &v, nullptr);
  u32 value = me->it_prof_value;
  u32 spun = spin_for(SIGPROF, 156 + kLate);
  snprintf(out, size, "value %u fired %d after 156 %d", value, pending_now(SIGPROF) ? 1 : 0, spun >= 156);
  flush_signals(me);
}

void prof_sleeping(char* out, int size) {
  task_struct* me = current;
  itimerval v = tv(0, 0, 0, 500000);
  sys_setitimer(ITIMER_PROF, &v, nullptr);
  u32 before = me->it_prof_value;
  u32 ran = charged(me);
  sleep_jiffies(100);
  s32 moved = (s32)(before - me->it_prof_value);
  ran = charged(me) - ran;
  itimerval off = {};
  sys_setitimer(ITIMER_PROF, &off, nullptr);
  // It moves by the ticks charged to the task (going to sleep and waking), not by the time
  // it slept; a late tick may charge more of them at once.
  snprintf(out, size, "moved as charged %d", moved >= 0 && (u32)moved == ran);
}

// A limit of 1 s, or of the seconds the task has used by then. SIGXCPU comes when its
// CPU time reaches the whole second past the limit: at 620 jiffies the first time.
void cpu_limit(char* out, int size) {
  task_struct* me = current;
  u32 start = charged(me);
  u32 limit = start / HZ > 1 ? start / HZ : 1;
  u32 due = (limit + 1) * HZ;
  me->rlim[RLIMIT_CPU] = {limit, RLIM_INFINITY};
  spin_for(SIGXCPU, due - start + kLate);
  u32 at = charged(me);
  me->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
  snprintf(out, size, "xcpu %d a second past the limit %d", pending_now(SIGXCPU) ? 1 : 0, at >= due);
  flush_signals(me);
}

void values_and_refusals(char* out, int size) {
  task_struct* me = current;
  itimerval v = tv(0, 0, 0, 1), got;
  sys_setitimer(ITIMER_VIRTUAL, &v, nullptr);
  u32 virt = me->it_virt_value;
  itimerval off = {};
  sys_setitimer(ITIMER_VIRTUAL, &off, nullptr);
  // A real timer due but not yet run: the softirq cannot run while this task holds the CPU.
  me->real_timer.function = it_real_fn;
  me->real_timer.data = reinterpret_cast<u32>(me);
  mod_timer(&me->real_timer, jiffies - 1);
  sys_getitimer(ITIMER_REAL, &got);
  del_timer(&me->real_timer);
  itimerval neg = tv(0, 0, -1, 0), frac = tv(0, 1000000, 0, 0);
  snprintf(out, size, "virt %u due %d.%06d which3 %ld %ld neg %ld frac %ld", virt,
           got.it_value.tv_sec, got.it_value.tv_usec, sys_setitimer(3, &v, nullptr),
           sys_getitimer(3, &got), sys_setitimer(ITIMER_REAL, &neg, nullptr),
           sys_setitimer(ITIMER_REAL, &frac, nullptr));
}

// ---- POSIX timers ----

itimerspec ts(s32 isec, s32 insec, s32 sec, s32 nsec) { return {{isec, insec}, {sec, nsec}}; }

void null_event(char* out, int size) {
  timer_t id = -1;
  long c = sys_timer_create(CLOCK_REALTIME, nullptr, &id);
  itimerspec v = ts(0, 0, 0, 10000000);
  long s = sys_timer_settime(id, 0, &v, nullptr);
  siginfo info;
  long sig = take(SIGALRM, kLate, &info);
  sys_timer_delete(id);
  snprintf(out, size, "%ld %ld sig %ld code %d id %d value %d", c, s, sig, info.si_code,
           info.fields.timer.tid == id, (s32)info.fields.timer.sigval == id);
}

void disarm_and_none(char* out, int size) {
  timer_t id = -1, none = -1;
  sys_timer_create(CLOCK_REALTIME, nullptr, &id);
  itimerspec v = ts(0, 0, 5, 0), zero = {}, got, old;
  sys_timer_settime(id, 0, &v, nullptr);
  sys_timer_settime(id, 0, &zero, &old);
  sys_timer_gettime(id, &got);
  sys_timer_delete(id);
  sigevent ev = {};
  ev.sigev_notify = SIGEV_NONE;
  sys_timer_create(CLOCK_MONOTONIC, &ev, &none);
  itimerspec fifty = ts(0, 0, 0, 50000000), left, later;
  sys_timer_settime(none, 0, &fifty, nullptr);
  sys_timer_gettime(none, &left);
  sleep_jiffies(31);
  sys_timer_gettime(none, &later);
  sys_timer_delete(none);
  snprintf(out, size, "old %d disarmed %d.%d left %d later %d.%d", old.it_value.tv_sec >= 4,
           got.it_value.tv_sec, got.it_value.tv_nsec,
           left.it_value.tv_nsec > 0 && left.it_value.tv_nsec <= 50000000 + 3225847,
           later.it_value.tv_sec, later.it_value.tv_nsec);
}

void past_absolute(char* out, int size) {
  task_struct* me = current;
  timer_t id = -1;
  sys_timer_create(CLOCK_REALTIME, nullptr, &id);
  itimerspec v = ts(0, 0, 1, 0);  // 1970
  long s = sys_timer_settime(id, TIMER_ABSTIME, &v, nullptr);
  int at_once = sigismember(&me->signal->shared_pending.signal, SIGALRM) ? 1 : 0;
  sys_timer_delete(id);
  flush_signals(me);
  snprintf(out, size, "%ld at once %d", s, at_once);
}

void periodic(char* out, int size) {
  timer_t id = -1;
  sys_timer_create(CLOCK_MONOTONIC, nullptr, &id);
  itimerspec v = ts(0, 100000000, 0, 100000000);
  u32 start = jiffies;
  sys_timer_settime(id, 0, &v, nullptr);
  int signals = 0, overruns = 0;
  bool slept = false;
  for (;;) {
    s32 left = (s32)(start + 3100 - jiffies);
    if (left <= 0) break;
    siginfo info;
    if (take(SIGALRM, (u32)left, &info) != SIGALRM) continue;
    signals++;
    overruns += info.fields.timer.overrun;
    if (!slept && signals == 20) {
      sleep_jiffies(200);  // expiries meanwhile are counted as overruns
      slept = true;
    }
  }
  long last = sys_timer_getoverrun(id);
  sys_timer_delete(id);
  int total = signals + overruns;
  snprintf(out, size, "about 100 %d overruns %d last %d", total >= 99 && total <= 101,
           overruns >= 5, last >= 0);
}

volatile timer_t g_foreign_id;
volatile long g_foreign_answer;
void foreign(void*) {
  itimerspec got;
  g_foreign_answer = sys_timer_gettime(g_foreign_id, &got);
}

void refusals(char* out, int size) {
  timer_t id = -1, other = -1;
  sys_timer_create(CLOCK_REALTIME, nullptr, &id);
  g_foreign_id = id;
  signal_tasks::next = Identity{};
  int pid = linux_tasks::spawn_pid(foreign, nullptr, "foreign", signal_tasks::give_signal_state);
  sys_wait4(pid, nullptr, 0, nullptr);
  sys_timer_delete(id);
  timespec res = {}, now;
  long clocks = 0;
  for (int clock = 2; clock <= 5; clock++)
    clocks += (sys_timer_create(clock, nullptr, &other) == -EINVAL) +
              (sys_clock_gettime(clock, &now) == -EINVAL) + (sys_clock_getres(clock, &res) == -EINVAL);
  long r = sys_clock_getres(CLOCK_MONOTONIC, &res);
  timespec when = {100, 0};
  long set1 = sys_clock_settime(CLOCK_MONOTONIC, &when), set0 = sys_clock_settime(CLOCK_REALTIME, &when);
  snprintf(out, size, "foreign %ld clocks %ld res %ld %d.%d set %ld %ld deleted %ld", g_foreign_answer,
           clocks, r, res.tv_sec, res.tv_nsec, set1, set0, sys_timer_delete(id));
}

u64 mono_ns() {
  timespec t;
  sys_clock_gettime(CLOCK_MONOTONIC, &t);
  return (u64)(u32)t.tv_sec * 1000000000ull + (u32)t.tv_nsec;
}

void monotonic(char* out, int size) {
  task_struct* me = current;
  me->cap_effective |= 1u << CAP_SYS_TIME;
  u64 m1 = mono_ns();
  timezone tz = {-60, 0};
  long zone = sys_settimeofday(nullptr, &tz);  // the first zone-only call warps the clock
  u64 m2 = mono_ns();
  cpu_cli();
  write_seqlock(&xtime_lock);
  wall_to_monotonic.tv_sec--;  // as a leap second moves the offset
  write_sequnlock(&xtime_lock);
  cpu_sti();
  u64 m3 = mono_ns();
  me->cap_effective &= ~(1u << CAP_SYS_TIME);
  snprintf(out, size, "%ld forward %d %d", zone, m2 >= m1, m3 >= m2);
}

volatile u32 g_sleeper_pid;
void poke(void*) {
  task_struct* target = nullptr;
  for (int i = 0; i < 1000 && !target; i++) {
    read_lock(&tasklist_lock);
    target = find_task_by_pid((int)g_sleeper_pid);
    read_unlock(&tasklist_lock);
  }
  while (target->state != TASK_INTERRUPTIBLE) sleep_jiffies(2);
  sleep_jiffies(15);
  sys_tkill((int)g_sleeper_pid, SIGUSR1);
}

void interrupted_sleep(char* out, int size) {
  task_struct* me = current;
  flush_signals(me);  // the SIGCHLD of earlier children
  g_sleeper_pid = (u32)me->pid;
  int pid = linux_tasks::spawn_pid(poke, nullptr, "poke", signal_tasks::give_signal_state);
  timespec req = {1, 0}, rem = {-1, -1};
  // Through the gate: the restart code reaches the caller as -EINTR.
  long first = QV_SYSCALL4(267, CLOCK_REALTIME, 0, reinterpret_cast<u32>(&req), reinterpret_cast<u32>(&rem));
  bool restart_set = current_thread_info()->restart_block.fn == clock_nanosleep_restart;
  sys_wait4(pid, nullptr, 0, nullptr);
  flush_signals(me);  // the SIGUSR1, and the SIGCHLD of the poker
  timespec own = {0, 50000000};
  u32 start = jiffies;
  long second = QV_SYSCALL4(267, CLOCK_REALTIME, 0, reinterpret_cast<u32>(&own), 0);
  u32 took = jiffies - start;
  // A restart whose target passed answers at once.
  restart_block* rb = &current_thread_info()->restart_block;
  rb->fn = clock_nanosleep_restart;
  u64 target = get_jiffies_64() - 1;
  rb->arg0 = CLOCK_REALTIME;
  rb->arg1 = 0;
  rb->arg2 = (u32)target;
  rb->arg3 = (u32)(target >> 32);
  long restarted = sys_restart_syscall();
  snprintf(out, size, "%ld left %d restart %d own %ld took %d restarted %ld", first,
           rem.tv_sec == 0 && rem.tv_nsec > 500000000, restart_set, second,
           took >= 16, restarted);
}

const Row rows[] = {
    {"REAL 1 s", real_second, "0 14 after 310 1 code 128"},
    {"REAL 100 ms periods", real_periods, "whole periods of 31 1 pending 0"},
    {"PROF 500 ms while spinning", prof_spinning, "value 156 fired 1 after 156 1"},
    {"PROF while sleeping", prof_sleeping, "moved as charged 1"},
    {"RLIMIT_CPU of 1 s", cpu_limit, "xcpu 1 a second past the limit 1"},
    {"values and refusals", values_and_refusals,
     "virt 2 due 0.003225 which3 -22 -22 neg -22 frac -22"},
    {"a NULL event", null_event, "0 0 sig 14 code -2 id 1 value 1"},
    {"disarming, SIGEV_NONE", disarm_and_none, "old 1 disarmed 0.0 left 1 later 0.0"},
    {"a past absolute expiry", past_absolute, "0 at once 1"},
    {"100 ms periods over 3100 jiffies", periodic, "about 100 1 overruns 1 last 1"},
    {"refusals", refusals, "foreign -22 clocks 12 res 0 0.3225847 set -22 -1 deleted -22"},
    {"monotonic time", monotonic, "0 forward 1 1"},
    {"an interrupted clock_nanosleep", interrupted_sleep,
     "-4 left 1 restart 1 own 0 took 1 restarted 0"},
};
constexpr int kRows = sizeof rows / sizeof rows[0];

Seen seen;

void run_rows(void*) {
  for (int i = 0; i < kRows; i++) rows[i].run(seen.text[i], sizeof seen.text[i]);
  seen.done = 1;
}

TEST_F(Timers, Table) {
  boot_timers();
  Identity mine;
  mine.handler = kHandler;
  start(run_rows, nullptr, "timers", mine);
  ASSERT_TRUE(wait_until([] { return seen.done != 0; }, 60000));
  for (int i = 0; i < kRows; i++) EXPECT_EQ(std::string(seen.text[i]), rows[i].expect) << rows[i].name;
}

}  // namespace
}  // namespace tavro
