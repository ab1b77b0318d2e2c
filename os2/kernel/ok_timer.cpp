// The timer wheel and the per-tick work: timers run in the TIMER softirq on the host's service
// thread once jiffies has passed their expiry; do_timer hands the jiffies passed to the wall
// clock and charges them as process time; bounded sleeps; and the process-id queries.
//
// jiffies is not advanced here: every interrupt entry refreshes it from OS/2's millisecond
// counter, so it moves about ten at a time, once per OS/2 tick. Each jiffy passed is still one
// step of the wheel, one tick of the wall clock and one tick of CPU time. A time-out counts
// from jiffies brought up to date first (qv_jiffies_now): a sleep begun late in an OS/2 tick
// would otherwise count from its start and end up to a tick early.
//
// Lock order: a timer's own lock, then the wheel's lock (two wheels: the higher address first).
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/cpu.h"
#include "linux/hardirq.h"
#include "linux/interrupt.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/timer.h"
#include "linux/module.h"
#include "os2/infoseg.h"
#include "linux/notifier.h"
#include "linux/smp.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

tvec_t_base_s per_cpu__tvec_bases;
// -300 s of ticks; time_init starts it from jiffies.
unsigned long wall_jiffies = 0xFFFE94B8;

namespace {

constexpr const char* kModule = "ok_timer";
constexpr int kModTimerNoFunctionLine = 156;
constexpr int kAddTimerOnLine = 228;
constexpr int kModTimerLine = 260;
constexpr int kCascadeLine = 377;
constexpr int kMaxWhines = 16;
constexpr u32 kSyncPollMs = 1;
constexpr u32 RLIMIT_CPU = 0;
// ProcBlock takes at most this many milliseconds as a time-out.
constexpr u64 kMaxBlockMs = 0x7FFFFFFF;

int whine_count;
// Timers on the wheel, for the service thread's look at whether a wheel without a tick needs
// turning.
atomic_t timers_armed;

void check_timer_failed(timer_list* timer) {
  if (whine_count < kMaxWhines) {
    whine_count++;
    printk("Uninitialised timer!\n");
    printk("This is just a warning.  Your computer is OK\n");
    printk("function=0x%p, data=0x%lx\n", reinterpret_cast<void*>(timer->function), (unsigned long)timer->data);
    dump_stack();
  }
  spin_lock_init(&timer->lock);
  timer->magic = TIMER_MAGIC;
}

void check_timer(timer_list* timer) {
  if (timer->magic != TIMER_MAGIC) check_timer_failed(timer);
}

// The wheel a timer is queued on, read afresh: others change it under the wheel's lock.
tvec_t_base_s* base_of(const timer_list* timer) {
  return __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
}

// Off its slot, with links that fault if followed.
void detach_timer(timer_list* timer) {
  list_head* e = &timer->entry;
  e->next->prev = e->prev;
  e->prev->next = e->next;
  e->next = reinterpret_cast<list_head*>(TIMER_POISON_NEXT);
  e->prev = reinterpret_cast<list_head*>(TIMER_POISON_PREV);
}

// At the tail of the slot its expiry falls in; the base is locked.
void internal_add_timer(tvec_t_base_s* base, timer_list* timer) {
  u32 expires = timer->expires;
  u32 idx = expires - base->timer_jiffies;
  list_head* vec;
  if (idx < TVR_SIZE) {
    vec = base->tv1.vec + (expires & TVR_MASK);
  } else if (idx < 1u << (TVR_BITS + TVN_BITS)) {
    vec = base->tv2.vec + ((expires >> TVR_BITS) & TVN_MASK);
  } else if (idx < 1u << (TVR_BITS + 2 * TVN_BITS)) {
    vec = base->tv3.vec + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
  } else if (idx < 1u << (TVR_BITS + 3 * TVN_BITS)) {
    vec = base->tv4.vec + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
  } else if ((s32)idx < 0) {
    // Already due: the next jiffy the wheel processes runs it.
    vec = base->tv1.vec + (base->timer_jiffies & TVR_MASK);
  } else {
    vec = base->tv5.vec + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
  }
  list_add_tail(&timer->entry, vec);
}

// Re-places every timer of one slot of a coarser level; the slot's number.
u32 cascade(tvec_t_base_s* base, tvec_s* tv, u32 index) {
  list_head* head = tv->vec + index;
  list_head* curr = head->next;
  while (curr != head) {
    timer_list* timer = list_entry(curr, timer_list, entry);
    list_head* next = curr->next;
    if (timer->base != base) {
      // Not this wheel's: left out, linked to itself so that its owner's removal harms no slot.
      QV_BUG(kModule, kCascadeLine);
      INIT_LIST_HEAD(&timer->entry);
    } else {
      internal_add_timer(base, timer);
    }
    curr = next;
  }
  INIT_LIST_HEAD(head);
  return index;
}

u32 level_index(const tvec_t_base_s* base, int level) {
  return (base->timer_jiffies >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

void run_timer_softirq(softirq_action*) {
  tvec_t_base_s* base = &__get_cpu_var(tvec_bases);
  if (time_before(jiffies, base->timer_jiffies)) return;
  spin_lock_irq(&base->lock);
  while (time_after_eq(jiffies, base->timer_jiffies)) {
    u32 index = base->timer_jiffies & TVR_MASK;
    if (!index && !cascade(base, &base->tv2, level_index(base, 0)) &&
        !cascade(base, &base->tv3, level_index(base, 1)) && !cascade(base, &base->tv4, level_index(base, 2)))
      cascade(base, &base->tv5, level_index(base, 3));
    ++base->timer_jiffies;
    list_head* slot = base->tv1.vec + index;
    if (list_empty(slot)) continue;
    list_head work;
    work.next = slot->next;
    work.prev = slot->prev;
    work.next->prev = &work;
    work.prev->next = &work;
    INIT_LIST_HEAD(slot);
    while (!list_empty(&work)) {
      timer_list* timer = list_entry(work.next, timer_list, entry);
      void (*fn)(u32) = timer->function;
      u32 data = timer->data;
      detach_timer(timer);
      atomic_dec(&timers_armed);
      base->running_timer = timer;
      timer->base = nullptr;
      spin_unlock_irq(&base->lock);
      fn(data);
      spin_lock_irq(&base->lock);
    }
  }
  base->running_timer = nullptr;
  spin_unlock_irq(&base->lock);
}

int timer_cpu_notify(notifier_block*, unsigned long action, void* hcpu) {
  if (action == CPU_UP_PREPARE) init_timers_cpu((int)reinterpret_cast<uintptr_t>(hcpu));
  return NOTIFY_OK;
}

notifier_block timers_nb = {timer_cpu_notify, nullptr, 0};

void process_timeout(u32 data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

// Charges the ticks to the task and enforces its CPU limit.
void do_process_times(task_struct* p, unsigned long user, unsigned long system) {
  p->utime += user;
  p->stime += system;
  u32 used = p->utime + p->stime;
  u32 psecs = used / HZ;
  if (psecs > p->rlim[RLIMIT_CPU].rlim_cur) {
    // SIGXCPU once a second past the soft limit; SIGKILL past the hard one.
    if (psecs * HZ == used) send_sig(SIGXCPU, p, 1);
    if (psecs > p->rlim[RLIMIT_CPU].rlim_max) send_sig(SIGKILL, p, 1);
  }
}

void do_it_virt(task_struct* p, unsigned long ticks) {
  u32 value = p->it_virt_value;
  if (!value) return;
  if (value == ticks) {
    p->it_virt_value = p->it_virt_incr;
    send_sig(SIGVTALRM, p, 1);
  } else {
    p->it_virt_value = value - ticks;
  }
}

void do_it_prof(task_struct* p) {
  u32 value = p->it_prof_value;
  if (!value) return;
  if (value == 1) {
    p->it_prof_value = p->it_prof_incr;
    send_sig(SIGPROF, p, 1);
  } else {
    p->it_prof_value = value - 1;
  }
}

long nanosleep_restart(restart_block* restart) {
  unsigned long expire = restart->arg0;
  unsigned long now = qv_jiffies_now();
  auto* rmtp = reinterpret_cast<timespec*>(restart->arg1);
  if (time_after_eq(now, expire)) return 0;
  current->state = TASK_INTERRUPTIBLE;
  long left = schedule_timeout((long)(expire - now));
  if (!left) return 0;
  // arg0 stays the absolute expiry for the next restart.
  if (rmtp) {
    timespec t;
    jiffies_to_timespec((unsigned long)left, &t);
    if (copy_to_user(rmtp, &t, sizeof t)) return -EFAULT;
  }
  return -ERESTART_RESTARTBLOCK;
}

u32 ticks_to_block_ms(long timeout) {
  u64 ms = ((u64)(u32)timeout * 1000 + HZ - 1) / HZ;
  return (u32)(ms > kMaxBlockMs ? kMaxBlockMs : ms);
}

}  // namespace

// ---- the wheel ----

void init_timers_cpu(int cpu) {
  tvec_t_base_s* base = &per_cpu(tvec_bases, cpu);
  spin_lock_init(&base->lock);
  for (list_head& h : base->tv1.vec) INIT_LIST_HEAD(&h);
  tvec_s* const levels[] = {&base->tv2, &base->tv3, &base->tv4, &base->tv5};
  for (tvec_s* tv : levels)
    for (list_head& h : tv->vec) INIT_LIST_HEAD(&h);
  base->running_timer = nullptr;
  // No tick may have refreshed jiffies yet: the wheel starts from OS/2's counter now, not from
  // a count of 0 it would then have to catch up millisecond by millisecond.
  u32 flags = cpu_save_flags();
  cpu_cli();
  qv_update_jiffies();
  base->timer_jiffies = jiffies;
  cpu_restore_flags(flags);
}

void init_timers(void) {
  timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, reinterpret_cast<void*>((uintptr_t)smp_processor_id()));
  register_cpu_notifier(&timers_nb);
  open_softirq(TIMER_SOFTIRQ, run_timer_softirq, nullptr);
}

int __mod_timer(timer_list* timer, unsigned long expires) {
  if (!timer->function) {
    QV_BUG(kModule, kModTimerNoFunctionLine);
    return 0;
  }
  check_timer(timer);
  u32 flags;
  spin_lock_irqsave(&timer->lock, flags);
  tvec_t_base_s* new_base = &__get_cpu_var(tvec_bases);
  tvec_t_base_s* old_base;
  for (;;) {
    old_base = base_of(timer);
    if (old_base && old_base != new_base) {
      tvec_t_base_s* first = old_base > new_base ? old_base : new_base;
      tvec_t_base_s* second = old_base > new_base ? new_base : old_base;
      spin_lock(&first->lock);
      spin_lock(&second->lock);
      if (base_of(timer) == old_base) break;
      spin_unlock(&second->lock);
      spin_unlock(&first->lock);
    } else {
      spin_lock(&new_base->lock);
      if (base_of(timer) == old_base) break;
      spin_unlock(&new_base->lock);
    }
  }
  int ret = 0;
  if (old_base) {
    detach_timer(timer);
    ret = 1;
  } else {
    atomic_inc(&timers_armed);
  }
  timer->expires = expires;
  internal_add_timer(new_base, timer);
  timer->base = new_base;
  if (old_base && old_base != new_base) {
    spin_unlock(&(old_base > new_base ? new_base : old_base)->lock);
    spin_unlock(&(old_base > new_base ? old_base : new_base)->lock);
  } else {
    spin_unlock(&new_base->lock);
  }
  spin_unlock_irqrestore(&timer->lock, flags);
  return ret;
}
EXPORT_SYMBOL(__mod_timer);

int mod_timer(timer_list* timer, unsigned long expires) {
  if (!timer->function) {
    QV_BUG(kModule, kModTimerLine);
    return 0;
  }
  check_timer(timer);
  // Re-arming a pending timer for the same jiffy changes nothing.
  if (timer->expires == expires && timer_pending(timer)) return 1;
  return __mod_timer(timer, expires);
}
EXPORT_SYMBOL(mod_timer);

void add_timer_on(timer_list* timer, int cpu) {
  if (timer_pending(timer) || !timer->function) {
    QV_BUG(kModule, kAddTimerOnLine);
    return;
  }
  check_timer(timer);
  tvec_t_base_s* base = &per_cpu(tvec_bases, cpu);
  u32 flags;
  spin_lock_irqsave(&base->lock, flags);
  internal_add_timer(base, timer);
  timer->base = base;
  atomic_inc(&timers_armed);
  spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(timer_list* timer) {
  check_timer(timer);
  u32 flags;
  tvec_t_base_s* base;
  for (;;) {
    base = base_of(timer);
    if (!base) return 0;
    spin_lock_irqsave(&base->lock, flags);
    if (base_of(timer) == base) break;
    spin_unlock_irqrestore(&base->lock, flags);
  }
  detach_timer(timer);
  timer->base = nullptr;
  atomic_dec(&timers_armed);
  spin_unlock_irqrestore(&base->lock, flags);
  return 1;
}
EXPORT_SYMBOL(del_timer);

// The callback may block in OS/2 on the service thread (a host wait, a no-fail allocation's
// pause); a caller spinning at ring 0 would keep that thread off the processor for ever, so
// each pass of the wait gives the processor back for a millisecond. Interrupt context does not
// wait at all: a callback deleting its own timer would wait for itself.
int del_timer_sync(timer_list* timer) {
  check_timer(timer);
  int ret = 0;
  do {
    ret += del_timer(timer);
    if (in_interrupt()) continue;
    for (u32 cpu = 0; cpu < NR_CPUS; cpu++) {
      if (!cpu_online(cpu)) continue;
      tvec_t_base_s* base = &per_cpu(tvec_bases, cpu);
      if (__atomic_load_n(&base->running_timer, __ATOMIC_ACQUIRE) != timer) continue;
      while (__atomic_load_n(&base->running_timer, __ATOMIC_ACQUIRE) == timer)
        QV_block_as_current(reinterpret_cast<u32>(current), kSyncPollMs, 0);
      break;
    }
  } while (timer_pending(timer));
  return ret;
}
EXPORT_SYMBOL(del_timer_sync);

void run_local_timers(void) { raise_softirq(TIMER_SOFTIRQ); }

// Before OS/2's timer callback is registered, and after SHUTDOWN stops its delivery, nothing
// refreshes jiffies or raises the timer softirq: a timed sleep would never end (an OS/2
// program's thread among the sleepers). The service thread then turns the wheel itself.
bool QV_drive_wheel_without_tick(void) {
  if (QV_tick_running() || !atomic_read(&timers_armed)) return false;
  u32 flags = cpu_save_flags();
  cpu_cli();
  qv_update_jiffies();
  irq_stat[smp_processor_id()].__softirq_pending |= 1u << TIMER_SOFTIRQ;
  cpu_restore_flags(flags);
  return true;
}

// ---- the per-tick work ----

void update_one_process(task_struct* p, unsigned long user, unsigned long system, int) {
  do_process_times(p, user, system);
  do_it_virt(p, user);
  do_it_prof(p);
}

void update_process_times(int user_tick) {
  task_struct* p = current;
  int cpu = smp_processor_id();
  int system = user_tick ^ 1;
  update_one_process(p, (unsigned long)user_tick, (unsigned long)system, cpu);
  run_local_timers();
  scheduler_tick(user_tick, system);
}

// Each jiffy passed is one tick of the wall clock and one of process time: an OS/2 tick brings
// about ten, and charging them as one would make slices, CPU limits and interval timers run
// ten times too slow.
void do_timer(pt_regs* regs) {
  unsigned long ticks = jiffies - wall_jiffies;
  if (!ticks) return;
  wall_jiffies += ticks;
  update_wall_time(ticks);
  int user = user_mode(regs) ? 1 : 0;
  for (unsigned long i = 0; i < ticks; i++) update_process_times(user);
}

u64 get_jiffies_64(void) {
  // Its readers count times from it.
  qv_jiffies_now();
  u32 seq;
  u64 ret;
  do {
    seq = read_seqbegin(&xtime_lock);
    ret = qv_read_jiffies_64();
  } while (read_seqretry(&xtime_lock, seq));
  return ret;
}
EXPORT_SYMBOL(get_jiffies_64);

// ---- sleeps ----

long schedule_timeout(long timeout) {
  if (!qv_current_available) {
    // No Linux wait can exist yet: the OS/2 thread blocks on its task's address, as long as
    // the ticks last in milliseconds. A negative count is handed on as it is: no time-out.
    task_struct* t = current;
    u32 ms = timeout >= 0 ? ticks_to_block_ms(timeout) : (u32)timeout;
    u8 r = QV_block_as_current(reinterpret_cast<u32>(t), ms, t && t->state == TASK_INTERRUPTIBLE);
    if (t) t->state = TASK_RUNNING;
    return r;
  }
  if (timeout == MAX_SCHEDULE_TIMEOUT) {
    schedule();
    return timeout;
  }
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx from %p\n", (unsigned long)timeout,
           __builtin_return_address(0));
    current->state = TASK_RUNNING;
    return 0;
  }
  unsigned long expire = (unsigned long)timeout + qv_jiffies_now();
  timer_list timer;
  init_timer(&timer);
  timer.data = reinterpret_cast<u32>(current);
  timer.function = process_timeout;
  __mod_timer(&timer, expire);
  schedule();
  del_timer_sync(&timer);
  long left = (long)(expire - qv_jiffies_now());
  return left < 0 ? 0 : left;
}
EXPORT_SYMBOL(schedule_timeout);

long sys_nanosleep(struct timespec* rqtp, struct timespec* rmtp) {
  timespec t;
  if (copy_from_user(&t, rqtp, sizeof t)) return -EFAULT;
  if (t.tv_nsec >= NSEC_PER_SEC || t.tv_nsec < 0 || t.tv_sec < 0) return -EINVAL;
  unsigned long expire = timespec_to_jiffies(&t) + (t.tv_sec || t.tv_nsec ? 1 : 0);
  current->state = TASK_INTERRUPTIBLE;
  long left = schedule_timeout((long)expire);
  if (!left) return 0;
  if (rmtp) {
    jiffies_to_timespec((unsigned long)left, &t);
    if (copy_to_user(rmtp, &t, sizeof t)) return -EFAULT;
  }
  restart_block* restart = &current_thread_info()->restart_block;
  restart->fn = nanosleep_restart;
  restart->arg0 = qv_jiffies_now() + (unsigned long)left;
  restart->arg1 = reinterpret_cast<u32>(rmtp);
  return -ERESTART_RESTARTBLOCK;
}

// ---- ids ----

long sys_getpid(void) { return current->tgid; }

// The parent can change under the caller (reparenting at its exit): read until it holds still.
long sys_getppid(void) {
  task_struct* me = current;
  task_struct* parent = __atomic_load_n(&me->group_leader->real_parent, __ATOMIC_ACQUIRE);
  for (;;) {
    long pid = parent->tgid;
    task_struct* again = __atomic_load_n(&me->group_leader->real_parent, __ATOMIC_ACQUIRE);
    if (again == parent) return pid;
    parent = again;
  }
}

long sys_getuid(void) { return current->uid; }
long sys_getgid(void) { return current->gid; }
long sys_geteuid(void) { return current->euid; }
long sys_getegid(void) { return current->egid; }
long sys_gettid(void) { return current->pid; }

}  // namespace tavro
