// POSIX clocks and timers. A timer expires in the timer softirq and signals through its own
// preallocated queue entry; an interval timer re-arms when that signal is taken (or found
// ignored), counting the periods that passed meanwhile as overruns.
//
// Locks: idr_lock (interrupts off) guards the id space and is taken before a timer's it_lock;
// it_lock is held with interrupts off around every change of a timer; the group's siglock
// guards signal->posix_timers.
#include "linux/posix-timers.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/idr.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/timer.h"
#include "linux/wait.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"

namespace tavro {

// Implements the timer_* and clock_* system calls and clock_nanosleep over a table of clocks,
// whose hooks, where set, replace the common code. Time values are rounded up to jiffies and put
// on the kernel timer wheel. A timer is created disarmed and found again by id; sys_timer_settime
// arms it, posix_timer_fn sends its signal, and do_schedule_next_timer arms the next period. The
// counter it_requeue_pending ties a queued signal to the setting that sent it. init_posix_timers
// has to run first, since a clock without a resolution is refused and timers need its cache and id
// space.
k_clock posix_clocks[MAX_CLOCKS];

namespace {

// Nanoseconds per jiffy, about 3.23 ms: the resolution given to both clocks and the rounding step
// of tstojiffie.
constexpr u32 kTickNs = 3225847;
// Stored in the list entry's prev pointer as a mark. Arming links the entry and so overwrites it.
constexpr u32 kTimerInactive = 1;
// The low bit of it_requeue_pending: odd while an interval timer's signal is queued and its next
// period is not yet armed.
constexpr s32 kRequeuePending = 1;
// Returned when the timer's callback has left the wheel but still waits for it_lock. The caller
// must drop that lock before trying again, or the callback can never finish.
constexpr int kTimerRetry = 1;
// With the extra jiffy of adjust_abs_time the distance is at most 0x7FFFFFFF, the furthest that a
// signed 32-bit comparison of jiffies still sees as the future.
constexpr u64 kMaxAhead = 0x7FFFFFFE;

kmem_cache_t* posix_timers_cache;
idr posix_timers_id;
spinlock_t idr_lock = SPIN_LOCK_UNLOCKED;
DECLARE_WAIT_QUEUE_HEAD(nanosleep_abs_wqueue);

// The unsigned comparison refuses negative ids too. A slot nobody registered is still zero, so its
// resolution of 0 marks it as no clock.
bool invalid_clockid(int which_clock) {
  return (u32)which_clock >= (u32)MAX_CLOCKS || !posix_clocks[which_clock].res;
}

void set_timer_inactive(k_itimer* timr) {
  timr->it_timer.entry.prev = reinterpret_cast<list_head*>(kTimerInactive);
}
// Tells whether the timer was armed and its callback has not yet taken it_lock. This differs from
// timer_pending, which no longer holds once the wheel has picked the timer up; the gap between the
// two is what kTimerRetry reports.
bool timer_active(const k_itimer* timr) {
  return timr->it_timer.entry.prev != reinterpret_cast<list_head*>(kTimerInactive);
}

// Jiffies of a time, rounded up at the clock's resolution; not clamped.
u64 tstojiffie(const timespec* tp, u32 res) {
  u64 sec = (u32)tp->tv_sec;
  // Adding res - 1 makes the truncating shift below round up. The sum can pass one second, and a
  // single carry is enough because both parts are below a second.
  u64 nsec = (u64)(u32)tp->tv_nsec + res - 1;
  if (nsec >= (u64)NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    sec++;
  }
  // Both products are jiffies scaled by 2^23, summed before the shift so that their fractions
  // combine. At a resolution of 3225847, 0 ns gives 0 jiffies, 1 ns gives 1, and 10 ms gives 4
  // (13225846 ns after rounding is 4.1 ticks).
  return (sec * 0x9AFF8051ull + ((nsec * 0x5336C520ull) >> 29)) >> 23;
}

// Brings nsec into 0..999999999 by carrying or borrowing seconds, so that the sign of tv_sec alone
// tells whether a difference is negative. For example 2 s and -200 ns becomes 1 s and 999999800
// ns.
void set_normalized_timespec(timespec* ts, s32 sec, s32 nsec) {
  while (nsec >= NSEC_PER_SEC) {
    nsec -= NSEC_PER_SEC;
    ++sec;
  }
  while (nsec < 0) {
    nsec += NSEC_PER_SEC;
    --sec;
  }
  ts->tv_sec = sec;
  ts->tv_nsec = nsec;
}

// A clock without its own clock_get, as CLOCK_REALTIME is registered here, reads the wall clock,
// in whole microseconds.
int do_posix_gettime(k_clock* clock, timespec* tp) {
  if (clock->clock_get) return clock->clock_get(tp);
  timeval tv;
  do_gettimeofday(&tv);
  tp->tv_sec = tv.tv_sec;
  tp->tv_nsec = tv.tv_usec * 1000;
  return 0;
}

int do_posix_clock_monotonic_settime(timespec*) { return -EINVAL; }

// The expiry in jiffies_64 of a relative or absolute time, counted from now; when any time is
// left, one jiffy more for the one running now, part of which has passed, so that the expiry
// never comes early. -EINVAL when it lies more than 0x7FFFFFFE jiffies ahead (the expiry is
// still stored).
int adjust_abs_time(k_clock* clock, const timespec* tp, int abs, u64* exp) {
  timespec oc = *tp;
  if (abs) {
    timespec now;
    do_posix_gettime(clock, &now);
    set_normalized_timespec(&oc, oc.tv_sec - now.tv_sec, oc.tv_nsec - now.tv_nsec);
    if (oc.tv_sec < 0) oc = {0, 0};  // already passed
  }
  // For 10 ms this is 4, so the expiry lies 5 jiffies ahead; for a time already passed it is 0 and
  // the expiry is the current jiffy.
  u64 j = tstojiffie(&oc, clock->res);
  *exp = j + (j ? 1 : 0) + get_jiffies_64();
  return j > kMaxAhead ? -EINVAL : 0;
}

k_itimer* alloc_posix_timer() {
  auto* tmr = static_cast<k_itimer*>(kmem_cache_alloc(posix_timers_cache, GFP_KERNEL));
  if (!tmr) return nullptr;
  memset(tmr, 0, sizeof *tmr);
  // No id yet: release_posix_timer then leaves the id space alone. The cleared it_process likewise
  // tells it that no task reference is held.
  tmr->it_id = -1;
  // Taken now, while failure can still be reported: expiry runs in a softirq and sends this same
  // entry each time.
  tmr->sigq = sigqueue_alloc();
  if (!tmr->sigq) {
    kmem_cache_free(posix_timers_cache, tmr);
    return nullptr;
  }
  return tmr;
}

// True just when the timer holds a reference on its target thread. Whoever drops that reference
// early must also change it_sigev_notify or clear it_process, or release_posix_timer would drop it
// twice.
bool thread_aimed(const k_itimer* tmr) {
  return tmr->it_sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID);
}

void release_posix_timer(k_itimer* tmr) {
  if (tmr->it_id != -1) {
    u32 flags;
    spin_lock_irqsave(&idr_lock, flags);
    idr_remove(&posix_timers_id, tmr->it_id);
    spin_unlock_irqrestore(&idr_lock, flags);
  }
  sigqueue_free(tmr->sigq);
  if (tmr->it_process && thread_aimed(tmr)) put_task_struct(tmr->it_process);
  kmem_cache_free(posix_timers_cache, tmr);
}

// The timer of id, locked; null unless it belongs to the caller's thread group.
k_itimer* lock_timer(s32 timer_id, u32* flags) {
  spin_lock_irqsave(&idr_lock, *flags);
  auto* timr = static_cast<k_itimer*>(idr_find(&posix_timers_id, timer_id));
  if (timr) {
    spin_lock(&timr->it_lock);
    // The timer's lock is held before the id space is released, so the timer cannot lose its id in
    // between. Interrupts stay off across the handover, and the state saved with idr_lock is
    // restored when it_lock is released.
    spin_unlock(&idr_lock);
    // it_process is null while the timer is still being created and again once delete_locked has
    // begun to take it down; in both states the id is treated as unknown.
    if (timr->it_id != timer_id || !timr->it_process || timr->it_process->tgid != current->tgid) {
      spin_unlock_irqrestore(&timr->it_lock, *flags);
      timr = nullptr;
    }
  } else {
    spin_unlock_irqrestore(&idr_lock, *flags);
  }
  return timr;
}

void unlock_timer(k_itimer* timr, u32 flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

// Moves the expiry on by whole periods until it is no longer in the past, then arms the timer. The
// count starts at -1 because the first step is the regular period: with expiry 1000, period 10 and
// now 1025, the steps reach 1030 and leave 2 overruns. Call with it_lock held; a one-shot timer is
// left alone.
void schedule_next_timer(k_itimer* timr) {
  if (!timr->it_incr) return;
  u64 now = get_jiffies_64();
  do {
    timr->it_timer.expires += timr->it_incr;
    timr->it_overrun++;
  } while (time_before(timr->it_timer.expires, (u32)now));
  timr->it_overrun_last = timr->it_overrun;
  timr->it_overrun = -1;
  // Odd to even: the queued signal has been dealt with.
  ++timr->it_requeue_pending;
  add_timer(&timr->it_timer);
}

void timer_notify_task(k_itimer* timr) {
  siginfo* info = &timr->sigq->info;
  memset(info, 0, sizeof *info);
  info->si_signo = timr->it_sigev_signo;
  info->si_code = SI_TIMER;
  info->fields.timer.tid = timr->it_id;
  info->fields.timer.sigval = timr->it_sigev_value;
  // Even to odd, and the signal carries the same number, so that do_schedule_next_timer can
  // recognise it. One-shot timers need no re-arming and leave the field 0.
  if (timr->it_incr) info->fields.timer.sys_private = ++timr->it_requeue_pending;
  int ret;
  if ((timr->it_sigev_notify & SIGEV_THREAD_ID) && !(timr->it_process->flags & PF_EXITING)) {
    ret = send_sigqueue(timr->it_sigev_signo, timr->sigq, timr->it_process);
  } else {
    if (timr->it_sigev_notify & SIGEV_THREAD_ID) {
      // The thread is exiting: the timer becomes its process's.
      timr->it_sigev_notify = SIGEV_SIGNAL;
      task_struct* thread = timr->it_process;
      // The reference belonged to the thread, so it is dropped here. The leader is held without
      // one, which the changed it_sigev_notify records.
      timr->it_process = thread->group_leader;
      put_task_struct(thread);
    }
    ret = send_group_sigqueue(timr->it_sigev_signo, timr->sigq, timr->it_process);
  }
  // Ignored: nothing will take the signal, so the timer re-arms now.
  if (ret) schedule_next_timer(timr);
}

void posix_timer_fn(u32 data) {
  auto* timr = reinterpret_cast<k_itimer*>(data);
  u32 flags;
  spin_lock_irqsave(&timr->it_lock, flags);
  // The wheel has already dropped the timer. Without the mark, a later setting or deletion would
  // take it for a callback still under way and retry for ever.
  set_timer_inactive(timr);
  timer_notify_task(timr);
  spin_unlock_irqrestore(&timr->it_lock, flags);
}

// A task of the caller's thread group named by a sigevent, or null.
task_struct* good_sigevent(const sigevent* event) {
  task_struct* me = current;
  task_struct* rtn = me->group_leader;
  // The caller must hold tasklist_lock for the look-up and until it has taken its reference. The
  // thread flag is accepted only with SIGEV_SIGNAL, which the exact comparison in thread_aimed
  // relies on.
  if ((event->sigev_notify & SIGEV_THREAD_ID)) {
    rtn = find_task_by_pid(event->un.tid);
    if (!rtn || rtn->tgid != me->tgid) return nullptr;
    if (event->sigev_notify != (SIGEV_SIGNAL | SIGEV_THREAD_ID)) return nullptr;
  }
  // A SIGEV_NONE timer sends nothing, so its signal number is not checked; otherwise it must lie
  // in 1.._NSIG.
  if ((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
      (event->sigev_signo <= 0 || event->sigev_signo > _NSIG))
    return nullptr;
  return rtn;
}

// Links the timer to its target's group unless the target is exiting.
bool link_timer(k_itimer* tmr, task_struct* process) {
  spin_lock(&process->sighand->siglock);
  bool linked = !(process->flags & PF_EXITING);
  if (linked) list_add(&tmr->list, &process->signal->posix_timers);
  spin_unlock(&process->sighand->siglock);
  return linked;
}

void do_timer_gettime(k_itimer* timr, itimerspec* cur_setting) {
  u32 expires;
  // Reads again until two reads agree.
  do expires = timr->it_timer.expires;
  while (*static_cast<volatile u32*>(&timr->it_timer.expires) != expires);
  u32 now = (u32)get_jiffies_64();
  bool none = (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE;
  // A SIGEV_NONE timer is never on the wheel, so nothing else notices its expiry: a one-shot that
  // has passed is cleared here and reads as disarmed.
  if (expires && none && !timr->it_incr && time_before(expires, now))
    timr->it_timer.expires = expires = 0;
  if (expires) {
    // No wheel entry stands for the next period while a signal is waiting, nor at any time for
    // SIGEV_NONE. The expiry is brought up to date here instead, counting the skipped periods as
    // overruns.
    if ((timr->it_requeue_pending & kRequeuePending) || none) {
      while (time_before(timr->it_timer.expires, now)) {
        timr->it_timer.expires += timr->it_incr;
        timr->it_overrun++;
        if (!timr->it_incr) break;
      }
    } else if (!timer_pending(&timr->it_timer)) {
      expires = 0;
    }
  }
  bool due = false;
  if (expires) {
    // Without the jiffy running now, which arming adds: what is left at the least. A timer
    // due but not yet run (the wheel turns at the next tick) has the least time there is.
    s32 left = (s32)(timr->it_timer.expires - now) - 1;
    // With expiry 105 and now 100, 4 jiffies are reported; with expiry 101, nothing would be left
    // and the timer counts as due.
    due = left <= 0;
    expires = due ? 0 : (u32)left;
  }
  jiffies_to_timespec(expires, &cur_setting->it_value);
  jiffies_to_timespec(timr->it_incr, &cur_setting->it_interval);
  // A value of zero would read as a disarmed timer, so one that is due reports 1 ns.
  if (due || cur_setting->it_value.tv_sec < 0) cur_setting->it_value = {0, 1};
}

// Call with it_lock held. The old setting is read before anything changes, since the next step
// clears the interval; that is why a retry must not ask for it again.
int do_timer_settime(k_itimer* timr, int flags, itimerspec* new_setting, itimerspec* old_setting) {
  k_clock* clock = &posix_clocks[timr->it_clock];
  if (old_setting) do_timer_gettime(timr, old_setting);
  // Cleared before the deletion is tried, so that a callback finishing between two tries sends its
  // signal but does not re-arm.
  timr->it_incr = 0;
  // A callback running now: the caller unlocks and tries again.
  if (timer_active(timr) && !del_timer(&timr->it_timer)) return kTimerRetry;
  set_timer_inactive(timr);
  // Moves to a new even number, so that a signal still queued from the old setting no longer
  // matches and cannot re-arm the timer: 1 becomes 2, and the next signal carries 3.
  timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~kRequeuePending;
  timr->it_overrun_last = 0;
  timr->it_overrun = -1;
  // A zero value disarms the timer, whatever interval came with it.
  if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
    timr->it_timer.expires = 0;
    return 0;
  }
  u64 expire_64;
  if (adjust_abs_time(clock, &new_setting->it_value, flags & TIMER_ABSTIME, &expire_64))
    return -EINVAL;
  timr->it_timer.expires = (u32)expire_64;
  timr->it_incr = (u32)tstojiffie(&new_setting->it_interval, clock->res);
  if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
    // An absolute time already passed gives the current jiffy, and its signal goes out at once
    // instead of at the next tick.
    if (timr->it_timer.expires == jiffies)
      timer_notify_task(timr);
    else
      add_timer(&timr->it_timer);
  }
  return 0;
}

int common_timer_del(k_itimer* timr) {
  // As in do_timer_settime, this keeps a callback under way from re-arming before the retry.
  timr->it_incr = 0;
  if (timer_active(timr) && !del_timer(&timr->it_timer)) return kTimerRetry;
  set_timer_inactive(timr);
  return 0;
}

// Deletes a timer found locked (flags: the saved interrupt state); unlocks it.
void delete_locked(k_itimer* timer, u32 flags) {
  spin_lock(&current->sighand->siglock);
  list_del(&timer->list);
  spin_unlock(&current->sighand->siglock);
  if (timer->it_process) {
    if (thread_aimed(timer)) put_task_struct(timer->it_process);
    // Once the lock is dropped, a look-up by id refuses the timer, and release_posix_timer does
    // not put the task a second time.
    timer->it_process = nullptr;
  }
  unlock_timer(timer, flags);
  release_posix_timer(timer);
}

int timer_delete_hook(k_itimer* timr) {
  k_clock* clock = &posix_clocks[timr->it_clock];
  return clock->timer_del ? clock->timer_del(timr) : common_timer_del(timr);
}

void nanosleep_wake_up(u32 data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

// restarting: entered from clock_nanosleep_restart, and only then, so that a stale restart
// block (its -516 reached the caller as -4) never turns a new sleep into an old one.
long do_clock_nanosleep(int which_clock, int flags, timespec* tsave, bool restarting) {
  task_struct* me = current;
  restart_block* rb = &current_thread_info()->restart_block;
  timer_list new_timer;
  init_timer(&new_timer);
  new_timer.expires = 0;
  new_timer.data = reinterpret_cast<u32>(me);
  new_timer.function = nanosleep_wake_up;
  DECLARE_WAITQUEUE(abs_wqueue, me);
  bool queued = false;
  int abs = flags & TIMER_ABSTIME;
  u64 rq_time = 0;
  s64 left;
  if (restarting) {
    // The saved block serves one restart; an interrupted sleep fills it in again below.
    rb->fn = do_no_restart_syscall;
    rq_time = (u64)rb->arg3 << 32 | rb->arg2;
    if (!rq_time) return -EINTR;
    if ((s64)(rq_time - get_jiffies_64()) <= 0) return 0;
  }
  // Absolute sleeps on the wall clock wake when the clock is set, to recompute their target.
  if (abs && posix_clocks[which_clock].clock_get != posix_clocks[CLOCK_MONOTONIC].clock_get) {
    add_wait_queue(&nanosleep_abs_wqueue, &abs_wqueue);
    queued = true;
  }
  do {
    timespec t = *tsave;
    // An absolute sleep recomputes its target in every round, so a changed clock is taken into
    // account. A relative one does so only in the first; later rounds and restarts keep the same
    // expiry, so interruptions do not lengthen the sleep.
    if (abs || !rq_time) adjust_abs_time(&posix_clocks[which_clock], &t, abs, &rq_time);
    u64 now = get_jiffies_64();
    left = (s64)(rq_time - now);
    // The wheel compares 32-bit times, so a longer sleep is cut into rounds of at most
    // MAX_JIFFY_OFFSET jiffies.
    if (left >= (s64)MAX_JIFFY_OFFSET) left = (s64)MAX_JIFFY_OFFSET;
    if (left < 0) break;
    new_timer.expires = (u32)now + (u32)left;
    // Set before the timer is armed: if it fires before schedule, the wake-up makes the task
    // runnable again and is not lost.
    __set_current_state(TASK_INTERRUPTIBLE);
    add_timer(&new_timer);
    schedule();
    del_timer_sync(&new_timer);
    left = (s64)(rq_time - get_jiffies_64());
  } while (left > 0 && !test_thread_flag(TIF_SIGPENDING));
  if (queued) remove_wait_queue(&nanosleep_abs_wqueue, &abs_wqueue);
  if (left <= 0) return 0;
  // Absolute sleeps start afresh, picking up any change of the clock meanwhile.
  if (abs) return -ERESTARTNOHAND;
  // Hands the remaining time to the caller and keeps the 64-bit expiry, split in two words, for
  // the restart. arg1, the user's address for the remainder, was stored by sys_clock_nanosleep.
  jiffies_to_timespec((u32)left, tsave);
  rb->fn = clock_nanosleep_restart;
  rb->arg0 = (u32)which_clock;
  rb->arg2 = (u32)rq_time;
  rb->arg3 = (u32)(rq_time >> 32);
  return -ERESTART_RESTARTBLOCK;
}

int init_posix_timers(void) {
  // Without hooks, CLOCK_REALTIME falls back to the wall clock for reading and to
  // do_sys_settimeofday for setting.
  k_clock clock_realtime = {};
  clock_realtime.res = kTickNs;
  k_clock clock_monotonic = {};
  clock_monotonic.res = kTickNs;
  clock_monotonic.clock_get = do_posix_clock_monotonic_gettime;
  clock_monotonic.clock_set = do_posix_clock_monotonic_settime;
  register_posix_clock(CLOCK_REALTIME, &clock_realtime);
  register_posix_clock(CLOCK_MONOTONIC, &clock_monotonic);
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, 0, nullptr,
                                         nullptr);
  idr_init(&posix_timers_id);
  return 0;
}

}  // namespace

__initcall(init_posix_timers);

// Copies the description into the table, so the caller's may live on its stack. An id out of range
// is logged and ignored.
void register_posix_clock(int clock_id, k_clock* new_clock) {
  if ((u32)clock_id >= (u32)MAX_CLOCKS) {
    printk("POSIX clock register failed for clock_id %d\n", clock_id);
    return;
  }
  posix_clocks[clock_id] = *new_clock;
}

int do_posix_clock_monotonic_gettime(timespec* tp) {
  // OS/2's count behind jiffies_64: neither the zone warp, a leap second nor a setting of
  // OS/2's clock moves it.
  u64 ms = QV_ms_count();
  u64 sec = ms / 1000;
  // For example, 1234567 ms gives 1234 s and 567000000 ns.
  tp->tv_sec = (s32)sec;
  tp->tv_nsec = (s32)(ms - sec * 1000) * 1000000;
  return 0;
}

void do_schedule_next_timer(siginfo* info) {
  u32 flags;
  k_itimer* timr = lock_timer(info->fields.timer.tid, &flags);
  if (!timr) return;
  // A mismatch means the timer was set anew after this signal was sent; the signal then neither
  // re-arms it nor has its overrun filled in.
  if (timr->it_requeue_pending == info->fields.timer.sys_private) {
    schedule_next_timer(timr);
    info->fields.timer.overrun = timr->it_overrun_last;
  }
  unlock_timer(timr, flags);
}

// Takes the first timer until the list is empty, as delete_locked unlinks each. It must run in a
// task of the owning group, because delete_locked takes the siglock of current.
void exit_itimers(signal_struct* sig) {
  while (!list_empty(&sig->posix_timers)) {
    k_itimer* tmr = list_entry(sig->posix_timers.next, k_itimer, list);
    for (;;) {
      u32 flags;
      spin_lock_irqsave(&tmr->it_lock, flags);
      if (timer_delete_hook(tmr) == kTimerRetry) {
        spin_unlock_irqrestore(&tmr->it_lock, flags);
        continue;
      }
      delete_locked(tmr, flags);
      break;
    }
  }
}

// Each woken sleeper goes round the loop of do_clock_nanosleep and works out its remaining time
// from the new clock.
void clock_was_set(void) { wake_up_all(&nanosleep_abs_wqueue); }

long clock_nanosleep_restart(restart_block* restart_block) {
  timespec t;
  // Flags are 0 because only relative sleeps leave a restart block. The saved expiry is nonzero,
  // so t is not used as a request and only receives the remaining time.
  long ret = do_clock_nanosleep((int)restart_block->arg0, 0, &t, true);
  if (ret == -ERESTART_RESTARTBLOCK && restart_block->arg1 &&
      copy_to_user(reinterpret_cast<timespec*>(restart_block->arg1), &t, sizeof t))
    return -EFAULT;
  return ret;
}

// ---- system calls ----

long sys_timer_create(clockid_t which_clock, sigevent* timer_event_spec, timer_t* created_timer_id) {
  if (invalid_clockid(which_clock)) return -EINVAL;
  k_itimer* new_timer = alloc_posix_timer();
  if (!new_timer) return -EAGAIN;
  spin_lock_init(&new_timer->it_lock);
  long error = 0;
  for (;;) {
    // May sleep to get memory, so it runs before idr_lock is taken; idr_get_new then draws on what
    // it set aside.
    if (!idr_pre_get(&posix_timers_id, GFP_KERNEL)) {
      error = -EAGAIN;
      break;
    }
    u32 flags;
    spin_lock_irqsave(&idr_lock, flags);
    int id = idr_get_new(&posix_timers_id, new_timer);
    spin_unlock_irqrestore(&idr_lock, flags);
    // -1: every id is in use, as the refilled free list cannot help.
    if (id == -1) error = -EAGAIN;
    else new_timer->it_id = id;
    break;
  }
  // Copied out before the timer is linked to a group, so that a failure needs nothing more than
  // release_posix_timer.
  if (!error && copy_to_user(created_timer_id, &new_timer->it_id, sizeof new_timer->it_id))
    error = -EFAULT;
  task_struct* process = nullptr;
  if (!error) {
    task_struct* me = current;
    if (timer_event_spec) {
      sigevent event;
      if (copy_from_user(&event, timer_event_spec, sizeof event)) {
        error = -EFAULT;
      } else {
        read_lock(&tasklist_lock);
        process = good_sigevent(&event);
        if (process && !link_timer(new_timer, process)) process = nullptr;
        // Taken under tasklist_lock, before the thread found by its id can go away.
        if (process && (event.sigev_notify & SIGEV_THREAD_ID)) get_task_struct(process);
        read_unlock(&tasklist_lock);
        if (!process) {
          error = -EINVAL;
        } else {
          new_timer->it_sigev_notify = event.sigev_notify;
          new_timer->it_sigev_signo = event.sigev_signo;
          new_timer->it_sigev_value = event.sigev_value;
        }
      }
    } else {
      new_timer->it_sigev_notify = SIGEV_SIGNAL;
      new_timer->it_sigev_signo = SIGALRM;
      // Without a sigevent the signal is SIGALRM to the process, and its value is the timer's id,
      // which tells several timers apart.
      new_timer->it_sigev_value = (u32)new_timer->it_id;
      process = me->group_leader;
      read_lock(&tasklist_lock);
      if (!link_timer(new_timer, process)) process = nullptr;
      read_unlock(&tasklist_lock);
      if (!process) error = -EINVAL;
    }
  }
  if (error) {
    // Nothing of the timer stays: its id, entry and record go (it was linked to no group).
    release_posix_timer(new_timer);
    return error;
  }
  new_timer->it_clock = which_clock;
  new_timer->it_process = process;
  new_timer->it_incr = 0;
  new_timer->it_overrun = -1;
  init_timer(&new_timer->it_timer);
  new_timer->it_timer.expires = 0;
  new_timer->it_timer.data = reinterpret_cast<u32>(new_timer);
  new_timer->it_timer.function = posix_timer_fn;
  // The timer starts disarmed: sys_timer_settime must not take it for one on the wheel.
  set_timer_inactive(new_timer);
  return 0;
}

long sys_timer_gettime(timer_t timer_id, itimerspec* setting) {
  u32 flags;
  k_itimer* timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  itimerspec cur_setting;
  k_clock* clock = &posix_clocks[timr->it_clock];
  if (clock->timer_get)
    clock->timer_get(timr, &cur_setting);
  else
    do_timer_gettime(timr, &cur_setting);
  unlock_timer(timr, flags);
  // Copied after the unlock, because touching user memory may fault and sleep, which is not
  // allowed with a spinlock held and interrupts off.
  return copy_to_user(setting, &cur_setting, sizeof cur_setting) ? -EFAULT : 0;
}

long sys_timer_getoverrun(timer_t timer_id) {
  u32 flags;
  k_itimer* timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  // The count belonging to the last re-arming, not the one still running; a new setting resets it
  // to 0.
  long overrun = timr->it_overrun_last;
  unlock_timer(timr, flags);
  return overrun;
}

long sys_timer_settime(timer_t timer_id, int flags, const itimerspec* new_setting,
                       itimerspec* old_setting) {
  if (!new_setting) return -EINVAL;
  itimerspec new_spec, old_spec;
  if (copy_from_user(&new_spec, new_setting, sizeof new_spec)) return -EFAULT;
  const timespec* times[] = {&new_spec.it_interval, &new_spec.it_value};
  // Both values are checked before the timer is touched, so bad input leaves the running setting
  // as it was.
  for (const timespec* t : times)
    if (t->tv_sec < 0 || t->tv_nsec < 0 || t->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
  itimerspec* rtn = old_setting ? &old_spec : nullptr;
  int error;
  for (;;) {
    u32 lock_flags;
    // Looked up afresh in every round: the lock was dropped in between, and the timer may have
    // been deleted meanwhile.
    k_itimer* timr = lock_timer(timer_id, &lock_flags);
    if (!timr) return -EINVAL;
    k_clock* clock = &posix_clocks[timr->it_clock];
    error = clock->timer_set ? clock->timer_set(timr, flags, &new_spec, rtn)
                             : do_timer_settime(timr, flags, &new_spec, rtn);
    unlock_timer(timr, lock_flags);
    if (error != kTimerRetry) break;
    rtn = nullptr;  // the old value was reported the first time
  }
  if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof old_spec))
    error = -EFAULT;
  return error;
}

long sys_timer_delete(timer_t timer_id) {
  for (;;) {
    u32 flags;
    k_itimer* timer = lock_timer(timer_id, &flags);
    if (!timer) return -EINVAL;
    if (timer_delete_hook(timer) == kTimerRetry) {
      unlock_timer(timer, flags);
      continue;
    }
    delete_locked(timer, flags);
    return 0;
  }
}

long sys_clock_settime(clockid_t which_clock, const timespec* tp) {
  if (invalid_clockid(which_clock)) return -EINVAL;
  timespec new_tp;
  if (copy_from_user(&new_tp, tp, sizeof new_tp)) return -EFAULT;
  if (posix_clocks[which_clock].clock_set) return posix_clocks[which_clock].clock_set(&new_tp);
  return do_sys_settimeofday(&new_tp, nullptr);
}

long sys_clock_gettime(clockid_t which_clock, timespec* tp) {
  if (invalid_clockid(which_clock)) return -EINVAL;
  timespec kernel_tp;
  int error = do_posix_gettime(&posix_clocks[which_clock], &kernel_tp);
  if (!error && copy_to_user(tp, &kernel_tp, sizeof kernel_tp)) error = -EFAULT;
  return error;
}

long sys_clock_getres(clockid_t which_clock, timespec* tp) {
  if (invalid_clockid(which_clock)) return -EINVAL;
  timespec rtn_tp = {0, (s32)posix_clocks[which_clock].res};
  // A null tp is allowed and just checks the clock id.
  if (tp && copy_to_user(tp, &rtn_tp, sizeof rtn_tp)) return -EFAULT;
  return 0;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, const timespec* rqtp, timespec* rmtp) {
  if (invalid_clockid(which_clock)) return -EINVAL;
  timespec t;
  if (copy_from_user(&t, rqtp, sizeof t)) return -EFAULT;
  if (t.tv_nsec >= NSEC_PER_SEC || t.tv_nsec < 0 || t.tv_sec < 0) return -EINVAL;
  // Stored before the sleep, since a restarted call gets only the restart block and must still
  // find where to write the remainder.
  current_thread_info()->restart_block.arg1 = reinterpret_cast<u32>(rmtp);
  long ret = posix_clocks[which_clock].nsleep
                 ? posix_clocks[which_clock].nsleep(which_clock, flags, &t)
                 : do_clock_nanosleep(which_clock, flags, &t, false);
  // Only an interrupted relative sleep reports a remainder; an absolute one returns a different
  // code and leaves rmtp alone.
  if (ret == -ERESTART_RESTARTBLOCK && rmtp && copy_to_user(rmtp, &t, sizeof t)) return -EFAULT;
  return ret;
}

}  // namespace tavro
