// The scheduler: an O(1) pick of the next Linux task from two priority arrays, with each
// task's dynamic priority and time slice, handed over by the OS/2 thread switch of the host
// (QV_switch_to: ProcRun on the next task's address, ProcBlock on the previous one's).
//
// A task that picks itself again does not spin: its thread blocks 10 ms in OS/2 and then runs
// the shrinkers. A wake-up makes the sleeper's blocked thread ready at once with a ProcRun on
// its address, so a woken thread may run before the scheduler picks it, while `curr` still
// names another task; nothing here relies on curr being the thread that runs.
//
// One CPU: the balancing and migration paths are kept with their rules and find nothing to
// move.
#include "os2/kernel/ok_sched.h"

#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/uaccess.h"
#include "linux/cpu.h"
#include "linux/hardirq.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kernel_stat.h"
#include "linux/kthread.h"
#include "linux/module.h"
#include "linux/nmi.h"
#include "linux/rcupdate.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/swap.h"
#include "linux/timer.h"
#include "linux/notifier.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "os2/qv_host_services.h"
#include "os2/qvcurrent.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Unlocked from the start, so that a wake-up that finds nothing to do before sched_init
// does not spin on a lock nobody holds.
runqueue runqueues[NR_CPUS] __qv_aligned(64) = {{.lock = SPIN_LOCK_UNLOCKED}};
DEFINE_PER_CPU(kernel_stat, kstat);
EXPORT_SYMBOL(per_cpu__kstat);

namespace {

// Time in the units of sched_clock.
constexpr u32 kNsPerTick = 3225806;
constexpr u32 MAX_BONUS = 10;
constexpr u32 MAX_SLEEP_AVG = 310;  // ticks
constexpr u32 NS_MAX_SLEEP_AVG = MAX_SLEEP_AVG * kNsPerTick;  // 999,999,860
constexpr s32 CREDIT_LIMIT = 100;
constexpr u32 CHILD_PENALTY = 95;
constexpr u32 PARENT_PENALTY = 100;
constexpr u32 EXIT_WEIGHT = 3;
constexpr u32 STARVATION_LIMIT = 310;
constexpr u32 BUSY_REBALANCE_TICK = 62;
constexpr u32 kBitDelimiter = MAX_PRIO;
constexpr u32 kSelfBlockMs = 10;
constexpr int kShrinkObjects = 10;
u32 cache_decay_ticks = 20;

constexpr int kWakeUpForkedLine = 871;
constexpr int kMigrationThreadLine = 2914;

list_head* const kPoison1 = reinterpret_cast<list_head*>(0x100100);
list_head* const kPoison2 = reinterpret_cast<list_head*>(0x200200);

constexpr const char* stat_nam[] = {"R", "S", "D", "T", "Z", "W"};

int nice_of(const task_struct* p) { return p->static_prio - 120; }

// 0..10 from the sleep average.
u32 current_bonus(const task_struct* p) { return p->sleep_avg / kNsPerTick * MAX_BONUS / MAX_SLEEP_AVG; }

bool high_credit(const task_struct* p) { return p->interactive_credit > CREDIT_LIMIT; }
bool low_credit(const task_struct* p) { return p->interactive_credit < -CREDIT_LIMIT; }

int delta_of(const task_struct* p) { return nice_of(p) * 10 / 40 + 2; }

bool task_interactive(const task_struct* p) { return p->prio <= p->static_prio - delta_of(p); }

// (31 x (DELTA + 6) - 1) ticks in ns: 796,774,082 at nice 0.
s64 interactive_sleep(const task_struct* p) {
  return (s64)(nice_of(p) * 10 / 40) * 99999986 + 796774082;
}

u32 timeslice_granularity(const task_struct* p) {
  u32 m = MAX_BONUS - current_bonus(p);
  if (m == 0) m = 1;
  return 3u * (1u << (m - 1)) * (u32)num_online_cpus();
}

bool expired_starving(const runqueue* rq) {
  if (rq->expired_timestamp &&
      jiffies - rq->expired_timestamp >= STARVATION_LIMIT * rq->nr_running + 1)
    return true;
  return rq->best_expired_prio < rq->curr->static_prio;
}

int effective_prio(const task_struct* p) {
  if (rt_task(p)) return p->prio;
  int bonus = (int)current_bonus(p) - (int)MAX_BONUS / 2;
  int prio = p->static_prio - bonus;
  if (prio < MAX_RT_PRIO) prio = MAX_RT_PRIO;
  if (prio > MAX_PRIO - 1) prio = MAX_PRIO - 1;
  return prio;
}

void set_bit_in(u32 bit, prio_array* a) { a->bitmap[bit / 32] |= 1u << (bit % 32); }
void clear_bit_in(u32 bit, prio_array* a) { a->bitmap[bit / 32] &= ~(1u << (bit % 32)); }

// The lowest set bit, words from the first; bit 140 stops an empty search.
u32 sched_find_first_bit(const prio_array* a) {
  for (u32 w = 0;; w++)
    if (a->bitmap[w]) return w * 32 + (u32)__builtin_ctz(a->bitmap[w]);
}

void recalc_task_prio(task_struct* p, u64 now) {
  u64 elapsed = now - p->timestamp;
  u32 sleep_time = elapsed > NS_MAX_SLEEP_AVG ? NS_MAX_SLEEP_AVG : (u32)elapsed;
  if (sleep_time > 0 && p->mm && p->activated != -1 && sleep_time > interactive_sleep(p)) {
    p->sleep_avg = (MAX_SLEEP_AVG - 31) * kNsPerTick;  // 279 ticks
    if (!high_credit(p)) p->interactive_credit++;
  } else if (sleep_time > 0) {
    u32 bonus = current_bonus(p);
    sleep_time *= bonus < MAX_BONUS ? MAX_BONUS - bonus : 1;  // 32 bits: the high part is lost
    if (low_credit(p) && sleep_time > (u32)task_timeslice(p) * kNsPerTick)
      sleep_time = (u32)task_timeslice(p) * kNsPerTick;
    if (p->activated == -1 && !high_credit(p) && p->mm) {
      u32 limit = (u32)interactive_sleep(p);
      if (p->sleep_avg >= limit) {
        sleep_time = 0;
      } else if (p->sleep_avg + sleep_time >= limit) {
        p->sleep_avg = limit;
        sleep_time = 0;
      }
    }
    p->sleep_avg += sleep_time;
    if (p->sleep_avg > NS_MAX_SLEEP_AVG) {
      p->sleep_avg = NS_MAX_SLEEP_AVG;
      if (!high_credit(p)) p->interactive_credit++;
    }
  }
  p->prio = effective_prio(p);
}

void activate_task(task_struct* p, runqueue* rq) {
  u64 now = sched_clock();
  recalc_task_prio(p, now);
  if (!p->activated) p->activated = in_interrupt() ? 2 : 1;
  p->timestamp = now;
  __activate_task(p, rq);
}

void double_rq_lock(runqueue* a, runqueue* b) {
  if (a == b) {
    spin_lock(&a->lock);
  } else if (a < b) {
    spin_lock(&a->lock);
    spin_lock(&b->lock);
  } else {
    spin_lock(&b->lock);
    spin_lock(&a->lock);
  }
}

void double_rq_unlock(runqueue* a, runqueue* b) {
  spin_unlock(&a->lock);
  if (a != b) spin_unlock(&b->lock);
}

// ---- balancing (several CPUs only) ----

// With `busiest` not locked yet: lowest address first, dropping our own lock when needed.
void double_lock_balance(runqueue* this_rq, runqueue* busiest) {
  if (spin_trylock(&busiest->lock)) return;
  if (busiest < this_rq) {
    spin_unlock(&this_rq->lock);
    spin_lock(&busiest->lock);
    spin_lock(&this_rq->lock);
  } else {
    spin_lock(&busiest->lock);
  }
}

runqueue* find_busiest_queue(runqueue* this_rq, u32 this_cpu, int idle, int* imbalance,
                             unsigned long cpumask) {
  u32 own = this_rq->nr_running;
  if (!idle && this_rq->prev_cpu_load[this_cpu] >= own) own = this_rq->prev_cpu_load[this_cpu];
  u32 max_load = 1;
  runqueue* busiest = nullptr;
  for (u32 i = 0; i < NR_CPUS; i++) {
    if (i == this_cpu || !cpu_isset(i, cpumask)) continue;
    runqueue* rq_src = cpu_rq(i);
    u32 load = rq_src->nr_running;
    if (!idle && this_rq->prev_cpu_load[i] < load) load = this_rq->prev_cpu_load[i];
    this_rq->prev_cpu_load[i] = rq_src->nr_running;
    if (load > max_load) {
      max_load = load;
      busiest = rq_src;
    }
  }
  if (!busiest) return nullptr;
  *imbalance = (int)max_load - (int)own;
  // A small difference is not worth a move.
  if (!idle && *imbalance < (int)(max_load / 4)) return nullptr;
  *imbalance /= 2;
  if (*imbalance < 1 && idle) *imbalance = 1;
  if (*imbalance < 1) return nullptr;
  double_lock_balance(this_rq, busiest);
  if (busiest->nr_running <= own) {
    spin_unlock(&busiest->lock);
    return nullptr;
  }
  return busiest;
}

bool can_migrate(const task_struct* p, const runqueue* src, u32 this_cpu, int idle) {
  if (task_running(src, p) || !cpu_isset(this_cpu, p->cpus_allowed)) return false;
  if (!idle && src->timestamp_last_tick - (u32)p->timestamp < cache_decay_ticks * kNsPerTick)
    return false;
  return true;
}

void pull_task(runqueue* src, prio_array* src_array, task_struct* p, runqueue* this_rq,
               u32 this_cpu) {
  dequeue_task(p, src_array);
  src->nr_running--;
  set_task_cpu(p, this_cpu);
  this_rq->nr_running++;
  enqueue_task(p, this_rq->active);
  p->timestamp = p->timestamp - src->timestamp_last_tick + this_rq->timestamp_last_tick;
  if (TASK_PREEMPTS_CURR(p, this_rq)) resched_task(this_rq->curr);
}

// Pulls half the imbalance from the busiest runqueue of the mask; the caller holds the lock
// of this_rq.
void load_balance(runqueue* this_rq, int idle, unsigned long cpumask) {
  u32 this_cpu = smp_processor_id();
  int imbalance = 0;
  runqueue* busiest = find_busiest_queue(this_rq, this_cpu, idle, &imbalance, cpumask);
  if (!busiest) return;
  prio_array* array = busiest->expired->nr_active ? busiest->expired : busiest->active;
  for (int idx = 0; idx < MAX_PRIO && imbalance > 0; idx++) {
    list_head* head = &array->queue[idx];
    list_head* pos = head->prev;
    while (pos != head && imbalance > 0) {
      task_struct* p = list_entry(pos, task_struct, run_list);
      pos = pos->prev;
      if (!can_migrate(p, busiest, this_cpu, idle)) continue;
      pull_task(busiest, array, p, this_rq, this_cpu);
      imbalance = idle ? 0 : imbalance - 1;
    }
  }
  spin_unlock(&busiest->lock);
}

void rebalance_tick(u32 cpu, runqueue* rq, bool idle) {
  (void)cpu;
  u32 f;
  if (idle) {
    spin_lock_irqsave(&rq->lock, f);
    load_balance(rq, 1, cpu_online_map);
    spin_unlock_irqrestore(&rq->lock, f);
  } else if (jiffies % BUSY_REBALANCE_TICK == 0) {
    spin_lock_irqsave(&rq->lock, f);
    load_balance(rq, 0, cpu_online_map);
    spin_unlock_irqrestore(&rq->lock, f);
  }
}

// Step 10 of schedule: the address space of the next task. A task that began to run without
// a switch from the runqueue's current task (a new task's thread, an OS/2 caller's task) left
// that one with the borrowed address space it held: next may still hold one. It keeps it when
// it is the one lent now; another one is answered, for the caller to drop once the runqueue
// is unlocked.
mm_struct* hand_over_mm(runqueue* rq, task_struct* prev, task_struct* next) {
  mm_struct* oldmm = prev->active_mm;
  mm_struct* stale = nullptr;
  if (!next->mm) {
    if (next->active_mm != oldmm) {
      stale = next->active_mm;
      next->active_mm = oldmm;
      if (oldmm) atomic_inc(&oldmm->mm_count);
    }
    enter_lazy_tlb(oldmm, next);
  } else {
    switch_mm(oldmm, next->mm, next);
  }
  if (!prev->mm) {
    prev->active_mm = nullptr;
    rq->prev_mm = oldmm;
  }
  return stale;
}

// The task to run next, with the priority its sleep earned; the idle task when nothing is
// runnable. The caller holds the runqueue's lock.
task_struct* pick_next_locked(runqueue* rq, u64 now) {
  if (!rq->nr_running) load_balance(rq, 1, cpu_online_map);
  if (!rq->nr_running) {
    rq->expired_timestamp = 0;
    return rq->idle;
  }
  prio_array* array = rq->active;
  if (!array->nr_active) {
    rq->active = rq->expired;
    rq->expired = array;
    array = rq->active;
    rq->expired_timestamp = 0;
    rq->best_expired_prio = MAX_PRIO;
  }
  u32 idx = sched_find_first_bit(array);
  task_struct* next = list_entry(array->queue[idx].next, task_struct, run_list);
  if (!rt_task(next) && next->activated > 0) {
    u64 delta = now - next->timestamp;
    if (next->activated == 1) delta = delta * 38 / 128;
    prio_array* a = next->array;
    dequeue_task(next, a);
    recalc_task_prio(next, next->timestamp + delta);
    enqueue_task(next, a);
  }
  next->activated = 0;
  return next;
}

// Requests of captured programs waiting for the processor (QV_sched_program_enters), all on
// one event; and the task that picked itself again and blocks in OS/2 meanwhile.
u32 programs_waiting;
task_struct* self_blocked;

u32 programs_event() { return reinterpret_cast<u32>(&programs_waiting); }

// Whether a task other than p holds the processor: curr, runnable, and not blocked in OS/2 after
// picking itself again. The caller holds the runqueue's lock.
bool another_runs(const runqueue* rq, const task_struct* p) {
  const task_struct* curr = rq->curr;
  return curr != p && curr != rq->idle && curr != self_blocked && curr->state == TASK_RUNNING && curr->array;
}

// ---- migration ----

void move_task_away(task_struct* p, u32 dest_cpu) {
  if (dest_cpu >= NR_CPUS || !cpu_online(dest_cpu)) return;
  runqueue* rq_dest = cpu_rq(dest_cpu);
  u32 f = cpu_save_flags();
  cpu_cli();
  runqueue* rq_src = task_rq(p);
  double_rq_lock(rq_src, rq_dest);
  if (task_cpu(p) == (u32)smp_processor_id() && task_cpu(p) != dest_cpu) {
    set_task_cpu(p, dest_cpu);
    if (p->array) {
      deactivate_task(p, rq_src);
      activate_task(p, rq_dest);
      if (TASK_PREEMPTS_CURR(p, rq_dest)) resched_task(rq_dest->curr);
    }
    p->timestamp = rq_dest->timestamp_last_tick;
  }
  double_rq_unlock(rq_src, rq_dest);
  cpu_restore_flags(f);
}

int migration_thread(void* data) {
  u32 cpu = (u32)reinterpret_cast<uintptr_t>(data);
  runqueue* rq = cpu_rq(cpu);
  if (rq->migration_thread != current) {
    QV_BUG(kSchedModule, kMigrationThreadLine);
    return 0;
  }
  for (;;) {
    if (kthread_should_stop()) return 0;
    if (current->flags & PF_FREEZE) refrigerator(PF_FREEZE);
    spin_lock_irq(&rq->lock);
    if (list_empty(&rq->migration_queue)) {
      current->state = TASK_INTERRUPTIBLE;
      spin_unlock_irq(&rq->lock);
      schedule();
      continue;
    }
    auto* req = list_entry(rq->migration_queue.next, migration_req_t, list);
    list_del(&req->list);
    spin_unlock(&rq->lock);
    move_task_away(req->task, first_cpu(req->task->cpus_allowed & cpu_online_map));
    cpu_sti();
    complete(&req->done);
  }
}

int migration_call(notifier_block*, unsigned long action, void* hcpu) {
  u32 cpu = (u32)reinterpret_cast<uintptr_t>(hcpu);
  if (action == CPU_UP_PREPARE) {
    task_struct* p = kthread_create(migration_thread, hcpu, "migration/%d", (int)cpu);
    if (IS_ERR(p)) return NOTIFY_BAD;
    kthread_bind(p, cpu);
    u32 f;
    runqueue* rq = task_rq_lock(p, &f);
    __setscheduler(p, SCHED_FIFO, MAX_RT_PRIO - 1);
    task_rq_unlock(rq, &f);
    cpu_rq(cpu)->migration_thread = p;
  } else if (action == CPU_ONLINE) {
    // A CPU whose thread could not be made has none to wake.
    if (task_struct* t = cpu_rq(cpu)->migration_thread) wake_up_process(t);
  }
  return NOTIFY_OK;
}

notifier_block migration_notifier = {migration_call, nullptr, 0};

}  // namespace

// ---- queue operations ----

// Takes the borrowed address space a switch left behind and drops its reference. Every place
// where a thread comes back from a block in the scheduler or the idle loop calls this, so that
// the next switch never overwrites a reference nobody dropped.
void finish_prev_mm(runqueue* rq) {
  spin_lock_irq(&rq->lock);
  mm_struct* mm = rq->prev_mm;
  rq->prev_mm = nullptr;
  spin_unlock_irq(&rq->lock);
  if (mm) mmdrop(mm);
}


runqueue* task_rq_lock(task_struct* p, u32* flags) {
  for (;;) {
    *flags = cpu_save_flags();
    cpu_cli();
    runqueue* rq = task_rq(p);
    spin_lock(&rq->lock);
    if (rq == task_rq(p)) return rq;
    spin_unlock(&rq->lock);
    cpu_restore_flags(*flags);
  }
}

void task_rq_unlock(runqueue* rq, u32* flags) { spin_unlock_irqrestore(&rq->lock, *flags); }

void enqueue_task(task_struct* p, prio_array* array) {
  list_add_tail(&p->run_list, &array->queue[p->prio]);
  set_bit_in((u32)p->prio, array);
  array->nr_active++;
  p->array = array;
}

void dequeue_task(task_struct* p, prio_array* array) {
  if (!array) return;
  array->nr_active--;
  list_del(&p->run_list);
  p->run_list.next = kPoison1;
  p->run_list.prev = kPoison2;
  if (list_empty(&array->queue[p->prio])) clear_bit_in((u32)p->prio, array);
}

void __activate_task(task_struct* p, runqueue* rq) {
  enqueue_task(p, rq->active);
  rq->nr_running++;
}

void deactivate_task(task_struct* p, runqueue* rq) {
  rq->nr_running--;
  if (p->state == TASK_UNINTERRUPTIBLE) rq->nr_uninterruptible++;
  dequeue_task(p, p->array);
  p->array = nullptr;
}

// With one CPU the task is always local: no reschedule interrupt is ever sent.
void resched_task(task_struct* p) { set_tsk_need_resched(p); }

int task_timeslice(const task_struct* p) {
  return (int)MIN_TIMESLICE +
         (MAX_PRIO - 1 - p->static_prio) * (int)(MAX_TIMESLICE - MIN_TIMESLICE) / (MAX_PRIO - 1 - MAX_RT_PRIO);
}

// ---- waking ----

int try_to_wake_up(task_struct* p, unsigned int state_mask, int sync) {
  u32 flags;
  runqueue* rq = task_rq_lock(p, &flags);
  s32 old_state = p->state;
  int success = 0;
  if (!((u32)old_state & state_mask)) {
    task_rq_unlock(rq, &flags);
    return 0;
  }
  if (!p->array) {
    u32 this_cpu = smp_processor_id();
    if (sync && !task_running(rq, p) && task_cpu(p) != this_cpu &&
        cpu_isset(this_cpu, p->cpus_allowed)) {
      // Several CPUs only: the task moves here and the wake-up starts again.
      set_task_cpu(p, this_cpu);
      task_rq_unlock(rq, &flags);
      return try_to_wake_up(p, state_mask, sync);
    }
    if (old_state == TASK_UNINTERRUPTIBLE) {
      rq->nr_uninterruptible--;
      p->activated = -1;
    }
    if (sync && task_cpu(p) == this_cpu) {
      __activate_task(p, rq);
    } else {
      activate_task(p, rq);
      if (TASK_PREEMPTS_CURR(p, rq)) resched_task(rq->curr);
    }
    success = 1;
  }
  p->state = TASK_RUNNING;
  // The task's thread, blocked on its own address in the switch or the idle wait, goes on.
  if (p->array) QV_Run(reinterpret_cast<u32>(p));
  task_rq_unlock(rq, &flags);
  return success;
}

int wake_up_process(task_struct* p) {
  return try_to_wake_up(p, TASK_STOPPED | TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0);
}
EXPORT_SYMBOL(wake_up_process);

int wake_up_state(task_struct* p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(wait_queue_t* curr, unsigned int mode, int sync) {
  return try_to_wake_up(curr->task, mode, sync);
}
EXPORT_SYMBOL(default_wake_function);

// ---- the tick ----

void scheduler_tick(int user_ticks, int sys_ticks) {
  u32 cpu = smp_processor_id();
  runqueue* rq = this_rq();
  task_struct* p = current;
  cpu_usage_stat* cpustat = &kstat_this_cpu.cpustat;

  rq->timestamp_last_tick = (u32)sched_clock();
  if (rcu_pending((int)cpu)) rcu_check_callbacks((int)cpu, user_ticks);

  if (hardirq_count() != HARDIRQ_OFFSET) {
    cpustat->irq += (u64)sys_ticks;
    sys_ticks = 0;
  } else if (softirq_count()) {
    cpustat->softirq += (u64)sys_ticks;
    sys_ticks = 0;
  }

  if (p == rq->idle) {
    if (atomic_read(&rq->nr_iowait) > 0)
      cpustat->iowait += (u64)sys_ticks;
    else
      cpustat->idle += (u64)sys_ticks;
    rebalance_tick(cpu, rq, true);
    return;
  }
  if (nice_of(p) > 0)
    cpustat->nice += (u64)user_ticks;
  else
    cpustat->user += (u64)user_ticks;
  cpustat->system += (u64)sys_ticks;

  if (p->array != rq->active) {
    set_tsk_need_resched(p);
    rebalance_tick(cpu, rq, false);
    return;
  }
  u32 f;
  spin_lock_irqsave(&rq->lock, f);
  if (rt_task(p)) {
    // Only round-robin tasks count down; FIFO tasks run until they give up the CPU.
    if (p->policy == SCHED_RR && !--p->time_slice) {
      p->time_slice = (u32)task_timeslice(p);
      p->first_time_slice = 0;
      set_tsk_need_resched(p);
      dequeue_task(p, rq->active);
      enqueue_task(p, rq->active);
    }
  } else if (!--p->time_slice) {
    dequeue_task(p, rq->active);
    set_tsk_need_resched(p);
    p->prio = effective_prio(p);
    p->time_slice = (u32)task_timeslice(p);
    p->first_time_slice = 0;
    if (!rq->expired_timestamp) rq->expired_timestamp = jiffies;
    if (!task_interactive(p) || expired_starving(rq)) {
      enqueue_task(p, rq->expired);
      if (p->static_prio < rq->best_expired_prio) rq->best_expired_prio = p->static_prio;
    } else {
      enqueue_task(p, rq->active);
    }
  } else {
    // An interactive task with a long slice yields to its equals now and then.
    u32 granularity = timeslice_granularity(p);
    if (task_interactive(p) && ((u32)task_timeslice(p) - p->time_slice) % granularity == 0 &&
        p->time_slice >= granularity && p->array == rq->active) {
      dequeue_task(p, rq->active);
      set_tsk_need_resched(p);
      p->prio = effective_prio(p);
      enqueue_task(p, rq->active);
    }
  }
  spin_unlock_irqrestore(&rq->lock, f);
  rebalance_tick(cpu, rq, false);
}

// ---- schedule ----

void schedule(void) {
  task_struct* prev = current;
  if (!(prev->state & (TASK_ZOMBIE | TASK_DEAD)) && preempt_count()) {
    printk(KERN_ERR "bad: scheduling while atomic!\n");
    dump_stack();
  }
  for (;;) {
    prev = current;
    runqueue* rq = this_rq();
    release_kernel_lock(prev);

    u64 now = sched_clock();
    u64 run_time = now - prev->timestamp;
    if (run_time > NS_MAX_SLEEP_AVG - 1) run_time = NS_MAX_SLEEP_AVG;
    if (high_credit(prev) && current_bonus(prev)) run_time /= current_bonus(prev);

    spin_lock_irq(&rq->lock);
    bool voluntary = false;
    if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
      voluntary = true;
      if ((prev->state & TASK_INTERRUPTIBLE) && signal_pending(prev))
        prev->state = TASK_RUNNING;
      else
        deactivate_task(prev, rq);
    }

    task_struct* next = pick_next_locked(rq, now);

    clear_tsk_need_resched(prev);
    rcu_qsctr_inc((int)task_cpu(prev));
    prev->sleep_avg -= (u32)run_time;
    if ((s32)prev->sleep_avg <= 0) {
      prev->sleep_avg = 0;
      if (!(high_credit(prev) || low_credit(prev))) prev->interactive_credit--;
    }
    prev->timestamp = now;

    if (prev != next) {
      next->timestamp = now;
      rq->nr_switches++;
      rq->curr = next;
      if (voluntary)
        prev->nvcsw++;
      else
        prev->nivcsw++;
      mm_struct* stale = hand_over_mm(rq, prev, next);
      bool programs = programs_waiting != 0;
      spin_unlock_irq(&rq->lock);
      if (stale) mmdrop(stale);
      if (programs) QV_Run(programs_event());
      QV_switch_to(prev, next);
      // This thread runs again as prev.
      if (prev->state & (TASK_ZOMBIE | TASK_DEAD)) return;
      finish_prev_mm(rq);
    } else {
      // The task runs nothing while it blocks: a program's request waiting for the processor
      // may have it meanwhile.
      self_blocked = prev;
      bool programs = programs_waiting != 0;
      spin_unlock_irq(&rq->lock);
      if (programs) QV_Run(programs_event());
      QV_set_current_task(current);
      // Other threads run during the block and record themselves (a woken task that runs
      // before it is picked, the idle task): the ticks after it are this task's again.
      QV_block_as_current(reinterpret_cast<u32>(prev), kSelfBlockMs, 0);
      spin_lock_irq(&rq->lock);
      if (self_blocked == prev) self_blocked = nullptr;
      spin_unlock_irq(&rq->lock);
      QV_call_shrinkers(kShrinkObjects);
      finish_prev_mm(rq);
    }
    reacquire_kernel_lock(current);
    if (!test_thread_flag(TIF_NEED_RESCHED)) return;
  }
}
EXPORT_SYMBOL(schedule);

// ---- captured programs between their requests ----

// A captured program's task runs no kernel code while its thread is at ring 3. Left on the
// runqueue (and as curr) it would be picked by a schedule whose thread then blocks until the
// program's next request sleeps, and a task woken meanwhile would wait for it.
void QV_sched_program_leaves(task_struct* p) {
  u32 flags;
  runqueue* rq = task_rq_lock(p, &flags);
  if (!rq->idle) {
    task_rq_unlock(rq, &flags);
    return;
  }
  if (p->array) deactivate_task(p, rq);
  task_struct* prev = rq->curr;
  task_struct* next = nullptr;
  mm_struct* stale = nullptr;
  // Only the processor this task held is handed on: another curr runs, or is about to.
  if (prev == p || prev == rq->idle) {
    u64 now = sched_clock();
    next = pick_next_locked(rq, now);
    if (next != prev) {
      next->timestamp = now;
      rq->nr_switches++;
      rq->curr = next;
      stale = hand_over_mm(rq, prev, next);
    }
  }
  bool programs = programs_waiting != 0;
  task_rq_unlock(rq, &flags);
  if (stale) mmdrop(stale);
  if (!next) return;
  QV_set_current_task(next);
  if (programs) QV_Run(programs_event());
  // The idle task looks for work every 10 ms by itself: waking it at each request would cost
  // the program a thread switch per call.
  if (next != rq->idle) QV_Run(reinterpret_cast<u32>(next));
}

// The task of a captured program's request: back on the runqueue. It runs at once unless
// another task is running; it then waits until that task switches to it, sleeps or picks
// itself again (its thread blocks in OS/2 meanwhile and runs nothing).
void QV_sched_program_enters(task_struct* p) {
  runqueue* rq = task_rq(p);
  if (!rq->idle) return;
  // What a leave handed to a task that has not run since is this task's to drop now.
  finish_prev_mm(rq);
  u32 flags;
  rq = task_rq_lock(p, &flags);
  if (!p->array && p->state == TASK_RUNNING) __activate_task(p, rq);
  if (another_runs(rq, p)) {
    programs_waiting++;
    // Ring 0 is not preempted between the look and the block: the wake-up that ends the wait
    // cannot come before it.
    do {
      resched_task(rq->curr);
      task_rq_unlock(rq, &flags);
      QV_Block(programs_event(), -1);
      rq = task_rq_lock(p, &flags);
    } while (another_runs(rq, p));
    programs_waiting--;
  }
  task_struct* curr = rq->curr;
  mm_struct* stale = nullptr;
  if (curr != p) {
    p->timestamp = sched_clock();
    rq->nr_switches++;
    rq->curr = p;
    stale = hand_over_mm(rq, curr, p);
  }
  task_rq_unlock(rq, &flags);
  if (stale) mmdrop(stale);
  QV_set_current_task(p);
  finish_prev_mm(rq);
}

// ---- fork and exit ----

void QV_sched_fork(task_struct* parent, task_struct* p) {
  if (!parent) parent = current;
  p->state = TASK_RUNNING;
  INIT_LIST_HEAD(&p->run_list);
  p->array = nullptr;
  spin_lock_init(&p->switch_lock);
  cpu_cli();
  p->time_slice = (parent->time_slice + 1) >> 1;
  p->first_time_slice = 1;
  parent->time_slice >>= 1;
  p->timestamp = sched_clock();
  if (!parent->time_slice) {
    // The parent's last tick goes to the child; the parent's share ends at once.
    parent->time_slice = 1;
    scheduler_tick(0, 0);
  }
  cpu_sti();
}

void sched_fork(task_struct* p) { QV_sched_fork(current, p); }

int wake_up_forked_process(task_struct* p) {
  task_struct* cur = current;
  u32 flags;
  runqueue* rq = task_rq_lock(cur, &flags);
  if (p->state != TASK_RUNNING) {
    QV_BUG(kSchedModule, kWakeUpForkedLine);
    task_rq_unlock(rq, &flags);
    return 0;
  }
  cur->sleep_avg = current_bonus(cur) * PARENT_PENALTY / 100 * MAX_SLEEP_AVG / MAX_BONUS * kNsPerTick;
  p->sleep_avg = current_bonus(p) * CHILD_PENALTY / 100 * MAX_SLEEP_AVG / MAX_BONUS * kNsPerTick;
  p->interactive_credit = 0;
  p->prio = effective_prio(p);
  set_task_cpu(p, smp_processor_id());
  if (!cur->array) {
    __activate_task(p, rq);
  } else {
    // Just before the parent in its queue, sharing its array.
    p->prio = cur->prio;
    list_add_tail(&p->run_list, &cur->run_list);
    p->array = cur->array;
    p->array->nr_active++;
    rq->nr_running++;
  }
  task_rq_unlock(rq, &flags);
  if (QV_wake_up_forked_process(p)) return 0;
  // No thread will ever run it: off the queue again, before anything picks it.
  rq = task_rq_lock(p, &flags);
  if (p->array) deactivate_task(p, rq);
  task_rq_unlock(rq, &flags);
  return -EAGAIN;
}

void sched_exit(task_struct* p) {
  task_struct* parent = p->parent;
  if (!parent) return;
  u32 flags = cpu_save_flags();
  cpu_cli();
  if (p->first_time_slice) {
    parent->time_slice += p->time_slice;
    if (parent->time_slice > MAX_TIMESLICE) parent->time_slice = MAX_TIMESLICE;
  }
  cpu_restore_flags(flags);
  runqueue* rq = task_rq_lock(parent, &flags);
  if (p->sleep_avg < parent->sleep_avg)
    parent->sleep_avg = parent->sleep_avg / (EXIT_WEIGHT + 1) * EXIT_WEIGHT + p->sleep_avg / (EXIT_WEIGHT + 1);
  task_rq_unlock(rq, &flags);
}

// The reference of a task that died before this one first ran belongs to its thread, which the
// host drops when that thread's record leaves the exit list: it is not dropped here as well.
void schedule_tail(task_struct*) {
  finish_prev_mm(this_rq());
  task_struct* me = current;
  if (me->set_child_tid) (void)put_kept_user(me->pid, me->set_child_tid);
}

// ---- start-up ----

void sched_init(void) {
  for (u32 i = 0; i < NR_CPUS; i++) {
    runqueue* rq = cpu_rq(i);
    rq->active = rq->arrays;
    rq->expired = rq->arrays + 1;
    rq->best_expired_prio = MAX_PRIO;
    spin_lock_init(&rq->lock);
    INIT_LIST_HEAD(&rq->migration_queue);
    atomic_set(&rq->nr_iowait, 0);
    for (prio_array* array = rq->arrays; array < rq->arrays + 2; array++) {
      for (u32 k = 0; k < MAX_PRIO; k++) INIT_LIST_HEAD(&array->queue[k]);
      for (u32 w = 0; w < 5; w++) array->bitmap[w] = 0;
      set_bit_in(kBitDelimiter, array);
    }
  }
  runqueue* rq = this_rq();
  task_struct* boot = current;
  rq->curr = rq->idle = boot;
  set_task_cpu(boot, smp_processor_id());
  // Queues the boot task; the host starts no thread for the task that runs.
  wake_up_forked_process(boot);
  init_timers();
  atomic_inc(&init_mm.mm_count);
  enter_lazy_tlb(&init_mm, boot);
}

void init_idle(task_struct* idle, int cpu) {
  runqueue* idle_rq = cpu_rq((u32)cpu);
  runqueue* rq = task_rq(idle);
  u32 flags = cpu_save_flags();
  cpu_cli();
  double_rq_lock(idle_rq, rq);
  idle_rq->curr = idle_rq->idle = idle;
  deactivate_task(idle, rq);
  idle->array = nullptr;
  idle->prio = MAX_PRIO;
  idle->state = TASK_RUNNING;
  set_task_cpu(idle, (u32)cpu);
  double_rq_unlock(idle_rq, rq);
  set_tsk_need_resched(idle);
  cpu_restore_flags(flags);
  idle->thread_info->preempt_count = 0;
}

int migration_init(void) {
  void* cpu = reinterpret_cast<void*>((uintptr_t)smp_processor_id());
  migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
  migration_call(&migration_notifier, CPU_ONLINE, cpu);
  register_cpu_notifier(&migration_notifier);
  return 0;
}

// ---- queries ----

void wait_task_inactive(task_struct* p) {
  for (;;) {
    u32 flags;
    runqueue* rq = task_rq_lock(p, &flags);
    if (!p->array) {
      task_rq_unlock(rq, &flags);
      return;
    }
    bool preempted = !task_running(rq, p);
    task_rq_unlock(rq, &flags);
    asm volatile("pause");
    if (preempted) yield();
  }
}

// A task on another CPU would get a reschedule interrupt; there is no other CPU.
void kick_process(task_struct* p) {
  u32 cpu = task_cpu(p);
  if (cpu != (u32)smp_processor_id() && task_curr(p)) {
    // no second CPU to interrupt
  }
}
EXPORT_SYMBOL(kick_process);

int idle_cpu(int cpu) { return cpu_rq((u32)cpu)->curr == cpu_rq((u32)cpu)->idle; }
EXPORT_SYMBOL(idle_cpu);
int task_curr(const task_struct* p) { return cpu_rq(task_cpu(p))->curr == p; }
int task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }
int task_nice(const task_struct* p) { return nice_of(p); }
EXPORT_SYMBOL(task_nice);

unsigned long nr_running(void) {
  unsigned long sum = 0;
  for (u32 i = 0; i < NR_CPUS; i++) sum += cpu_rq(i)->nr_running;
  return sum;
}

unsigned long nr_uninterruptible(void) {
  unsigned long sum = 0;
  for (u32 i = 0; i < NR_CPUS; i++)
    if (cpu_isset(i, cpu_callout_map)) sum += cpu_rq(i)->nr_uninterruptible;
  return sum;
}

unsigned long nr_iowait(void) {
  unsigned long sum = 0;
  for (u32 i = 0; i < NR_CPUS; i++)
    if (cpu_isset(i, cpu_callout_map)) sum += (unsigned long)atomic_read(&cpu_rq(i)->nr_iowait);
  return sum;
}

unsigned long long nr_context_switches(void) {
  unsigned long long sum = 0;
  for (u32 i = 0; i < NR_CPUS; i++)
    if (cpu_isset(i, cpu_callout_map)) sum += cpu_rq(i)->nr_switches;
  return sum;
}

void io_schedule(void) {
  runqueue* rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  schedule();
  atomic_dec(&rq->nr_iowait);
}
EXPORT_SYMBOL(io_schedule);

long io_schedule_timeout(long timeout) {
  runqueue* rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  long left = schedule_timeout(timeout);
  atomic_dec(&rq->nr_iowait);
  return left;
}

// ---- diagnostics ----

void show_task(task_struct* p) {
  printk("%-13.13s ", p->comm);
  u32 state = p->state ? (u32)__builtin_ctz((u32)p->state) + 1 : 0;
  printk("%s", state < sizeof stat_nam / sizeof stat_nam[0] ? stat_nam[state] : "?");
  if (state == 0)
    printk(" running ");
  else
    printk(" %08lX ", thread_saved_pc(p));
  task_struct* parent = p->parent;
  printk("%5lu %5d %6d ", 0ul, p->pid, parent ? parent->pid : 0);
  if (!list_empty(&p->children))
    printk("%5d ", list_entry(p->children.next, task_struct, sibling)->pid);
  else
    printk("      ");
  // A task in no child list (its sibling link points to itself) has no siblings.
  bool in_list = parent && p->sibling.next && p->sibling.next != &p->sibling;
  if (in_list && p->sibling.next != &parent->children)
    printk("%7d", list_entry(p->sibling.next, task_struct, sibling)->pid);
  else
    printk("       ");
  if (in_list && p->sibling.prev != &parent->children)
    printk(" %5d", list_entry(p->sibling.prev, task_struct, sibling)->pid);
  else
    printk("      ");
  printk(p->mm ? " (NOTLB)\n" : " (L-TLB)\n");
  if (state != 0) show_stack(p, nullptr);
}

void show_state(void) {
  printk("\n                                               sibling\n");
  printk("  task             PC      pid father child younger older\n");
  read_lock(&tasklist_lock);
  for (task_struct* g = next_task(&init_task); g != &init_task; g = next_task(g)) {
    task_struct* p = g;
    do {
      touch_nmi_watchdog();
      show_task(p);
      p = next_thread(p);
    } while (p != g);
  }
  read_unlock(&tasklist_lock);
}

}  // namespace tavro
