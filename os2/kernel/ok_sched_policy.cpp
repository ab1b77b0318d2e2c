// How tasks and kernel code change the scheduler's view of a task: its nice value, policy and
// real-time priority, the CPUs it may use, and voluntary yielding. Every change is made under
// the task's runqueue lock with the queue operations of the scheduler core, and asks for a
// reschedule when it makes another task more deserving. With one CPU an affinity change only
// accepts or refuses a mask; no task moves.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "os2/kernel/ok_sched.h"
#include "os2/kernel/ok_sched_policy.h"

namespace tavro {

namespace {

constexpr int kSetschedulerLine = 2239;

int nice_to_prio(long nice) { return 120 + (int)nice; }

// pid 0 is the caller; the caller holds tasklist_lock.
task_struct* find_process_by_pid(pid_t pid) { return pid ? find_task_by_pid(pid) : current; }

long setscheduler_locked(task_struct* p, int policy, int priority);

// Behind calls 154 and 156; a negative policy keeps the task's.
long setscheduler(pid_t pid, int policy, sched_param* param) {
  if (!param || pid < 0) return -EINVAL;
  sched_param lp;
  if (copy_from_user(&lp, param, sizeof lp)) return -EFAULT;
  read_lock_irq(&tasklist_lock);
  task_struct* p = find_process_by_pid(pid);
  long retval = p ? setscheduler_locked(p, policy, lp.sched_priority) : -ESRCH;
  read_unlock_irq(&tasklist_lock);
  return retval;
}

}  // namespace

bool qv_same_user(const task_struct* p) {
  const task_struct* me = current;
  return me->euid == p->euid || me->euid == p->uid;
}

void set_user_nice(task_struct* p, long nice) {
  if (task_nice(p) == nice || nice < -20 || nice > 19) return;
  u32 flags;
  runqueue* rq = task_rq_lock(p, &flags);
  // A real-time task keeps its priority; the nice value waits for a return to SCHED_NORMAL.
  if (rt_task(p)) {
    p->static_prio = nice_to_prio(nice);
    task_rq_unlock(rq, &flags);
    return;
  }
  prio_array* array = p->array;
  if (array) dequeue_task(p, array);
  int delta = nice_to_prio(nice) - p->prio;
  p->static_prio = nice_to_prio(nice);
  p->prio += delta;
  if (array) {
    enqueue_task(p, array);
    if (delta < 0 || (delta > 0 && task_running(rq, p))) resched_task(rq->curr);
  }
  task_rq_unlock(rq, &flags);
}
EXPORT_SYMBOL(set_user_nice);

long sys_nice(int increment) {
  if (increment < 0) {
    if (!capable(CAP_SYS_NICE)) return -EPERM;
    if (increment < -40) increment = -40;
  }
  if (increment > 40) increment = 40;
  long nice = task_nice(current) + increment;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  set_user_nice(current, nice);
  return 0;
}

void __setscheduler(task_struct* p, int policy, int prio) {
  if (p->array) {
    QV_BUG(kSchedModule, kSetschedulerLine);
    return;
  }
  p->policy = (u32)policy;
  p->rt_priority = (u32)prio;
  p->prio = policy != SCHED_NORMAL ? MAX_USER_RT_PRIO - 1 - (int)p->rt_priority : p->static_prio;
}

namespace {

// The checks in their order, then the change; the caller holds tasklist_lock.
long setscheduler_locked(task_struct* p, int policy, int priority) {
  u32 flags;
  runqueue* rq = task_rq_lock(p, &flags);
  long retval = -EINVAL;
  if (policy < 0) policy = (int)p->policy;
  bool valid = policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_NORMAL;
  if (!valid || priority < 0 || priority > MAX_USER_RT_PRIO - 1 ||
      (policy == SCHED_NORMAL) != (priority == 0)) {
    task_rq_unlock(rq, &flags);
    return retval;
  }
  retval = -EPERM;
  if ((policy == SCHED_FIFO || policy == SCHED_RR) && !capable(CAP_SYS_NICE)) {
    task_rq_unlock(rq, &flags);
    return retval;
  }
  if (!qv_same_user(p) && !capable(CAP_SYS_NICE)) {
    task_rq_unlock(rq, &flags);
    return retval;
  }
  prio_array* array = p->array;
  if (array) deactivate_task(p, task_rq(p));
  int oldprio = p->prio;
  __setscheduler(p, policy, priority);
  if (array) {
    __activate_task(p, task_rq(p));
    // Dropping the running task's priority, or raising another's above it, reschedules.
    if (task_running(rq, p)) {
      if (p->prio > oldprio) resched_task(rq->curr);
    } else if (TASK_PREEMPTS_CURR(p, rq)) {
      resched_task(rq->curr);
    }
  }
  task_rq_unlock(rq, &flags);
  return 0;
}

}  // namespace

long sys_sched_setscheduler(pid_t pid, int policy, sched_param* param) {
  return setscheduler(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, sched_param* param) { return setscheduler(pid, -1, param); }

long sys_sched_getscheduler(pid_t pid) {
  if (pid < 0) return -EINVAL;
  read_lock(&tasklist_lock);
  task_struct* p = find_process_by_pid(pid);
  long retval = p ? (long)p->policy : -ESRCH;
  read_unlock(&tasklist_lock);
  return retval;
}

long sys_sched_getparam(pid_t pid, sched_param* param) {
  if (!param || pid < 0) return -EINVAL;
  read_lock(&tasklist_lock);
  task_struct* p = find_process_by_pid(pid);
  sched_param lp = {p ? (s32)p->rt_priority : 0};
  read_unlock(&tasklist_lock);
  if (!p) return -ESRCH;
  return copy_to_user(param, &lp, sizeof lp) ? -EFAULT : 0;
}

int __set_cpus_allowed(task_struct* p, u32 new_mask, migration_req_t* req) {
  runqueue* rq = task_rq(p);
  if (!p->array && !task_running(rq, p)) {
    set_task_cpu(p, first_cpu(new_mask & cpu_online_map));
    return 0;
  }
  init_completion(&req->done);
  req->task = p;
  return 1;
}

int set_cpus_allowed(task_struct* p, u32 new_mask) {
  u32 flags;
  runqueue* rq = task_rq_lock(p, &flags);
  if (!(new_mask & cpu_online_map)) {
    task_rq_unlock(rq, &flags);
    return -EINVAL;
  }
  p->cpus_allowed = new_mask;
  migration_req_t req;
  // A task already on an allowed CPU stays; with one CPU online that is every accepted mask.
  if (cpu_isset(task_cpu(p), new_mask) || !__set_cpus_allowed(p, new_mask, &req) ||
      !rq->migration_thread) {
    task_rq_unlock(rq, &flags);
    return 0;
  }
  list_add(&req.list, &rq->migration_queue);
  task_rq_unlock(rq, &flags);
  wake_up_process(rq->migration_thread);
  wait_for_completion(&req.done);
  return 0;
}
EXPORT_SYMBOL(set_cpus_allowed);

long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr) {
  u32 new_mask;
  if (len < sizeof new_mask) return -EINVAL;
  if (copy_from_user(&new_mask, user_mask_ptr, sizeof new_mask)) return -EFAULT;
  read_lock(&tasklist_lock);
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    read_unlock(&tasklist_lock);
    return -ESRCH;
  }
  // Pinned by a reference: the change may sleep, which tasklist_lock must not.
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  long retval = -EPERM;
  if (qv_same_user(p) || capable(CAP_SYS_NICE)) retval = set_cpus_allowed(p, new_mask);
  put_task_struct(p);
  return retval;
}

long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long* user_mask_ptr) {
  u32 mask;
  if (len < sizeof mask) return -EINVAL;
  read_lock(&tasklist_lock);
  task_struct* p = find_process_by_pid(pid);
  if (p) mask = p->cpus_allowed & (u32)cpu_callout_map;
  read_unlock(&tasklist_lock);
  if (!p) return -ESRCH;
  if (copy_to_user(user_mask_ptr, &mask, sizeof mask)) return -EFAULT;
  return sizeof mask;
}

long sys_sched_yield(void) {
  runqueue* rq = this_rq();
  spin_lock_irq(&rq->lock);
  task_struct* me = current;
  prio_array* array = me->array;
  if (array) {
    if (rt_task(me)) {
      list_del(&me->run_list);
      list_add_tail(&me->run_list, &array->queue[me->prio]);
    } else {
      dequeue_task(me, array);
      enqueue_task(me, rq->expired);
    }
  }
  // Interrupts stay off into schedule, which enables them.
  spin_unlock(&rq->lock);
  schedule();
  return 0;
}

void yield(void) {
  set_current_state(TASK_RUNNING);
  sys_sched_yield();
}
EXPORT_SYMBOL(yield);

void __cond_resched(void) {
  set_current_state(TASK_RUNNING);
  schedule();
}
EXPORT_SYMBOL(__cond_resched);

long sys_sched_get_priority_max(int policy) {
  if (policy == SCHED_FIFO || policy == SCHED_RR) return MAX_USER_RT_PRIO - 1;
  if (policy == SCHED_NORMAL) return 0;
  return -EINVAL;
}

long sys_sched_get_priority_min(int policy) {
  if (policy == SCHED_FIFO || policy == SCHED_RR) return 1;
  if (policy == SCHED_NORMAL) return 0;
  return -EINVAL;
}

long sys_sched_rr_get_interval(pid_t pid, timespec* interval) {
  if (pid < 0) return -EINVAL;
  read_lock(&tasklist_lock);
  task_struct* p = find_process_by_pid(pid);
  u32 ticks = p && !(p->policy & SCHED_FIFO) ? (u32)task_timeslice(p) : 0;
  read_unlock(&tasklist_lock);
  if (!p) return -ESRCH;
  timespec t;
  jiffies_to_timespec(ticks, &t);
  return copy_to_user(interval, &t, sizeof t) ? -EFAULT : 0;
}

}  // namespace tavro
