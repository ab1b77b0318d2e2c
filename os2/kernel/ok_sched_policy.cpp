// How tasks and kernel code change the scheduler's view of a task: its nice value, policy and
// real-time priority, the CPUs it may use, and voluntary yielding. Every change is made under
// the task's runqueue lock with the queue operations of the scheduler core, and asks for a
// reschedule when it makes another task more deserving. With one CPU an affinity change only
// accepts or refuses a mask; no task moves.
#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/kernel.h"
#include "linux/spinlock.h"
#include "os2/kernel/ok_sched.h"
#include "os2/kernel/ok_sched_policy.h"

namespace tavro {

namespace {

constexpr int kSetschedulerLine = 2239;

int nice_to_prio(long nice) { return 120 + (int)nice; }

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

long qv_sched_nice(int increment) {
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

long qv_sched_setscheduler_task(task_struct* p, int policy, int priority) {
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

long qv_sched_yield(void) {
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
  qv_sched_yield();
}

void __cond_resched(void) {
  set_current_state(TASK_RUNNING);
  schedule();
}

long qv_sched_priority_max(int policy) {
  if (policy == SCHED_FIFO || policy == SCHED_RR) return MAX_USER_RT_PRIO - 1;
  if (policy == SCHED_NORMAL) return 0;
  return -EINVAL;
}

long qv_sched_priority_min(int policy) {
  if (policy == SCHED_FIFO || policy == SCHED_RR) return 1;
  if (policy == SCHED_NORMAL) return 0;
  return -EINVAL;
}

}  // namespace tavro
