// Stand-ins for the services of later layers that the scheduler calls: the timer wheel, the
// read-copy-update tick, kernel threads, the pid look-up and thread groups, the last
// references of tasks and address spaces, and the stack reports of the traps. Each keeps its
// real signature and the least it can honestly do; its own code replaces it.
#include "linux/kthread.h"
#include "linux/module.h"
#include "linux/nmi.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/timer.h"
#include "os2/kernel/ok_sched_interim.h"

namespace tavro {

qv_sched_refs_trace qv_sched_refs;

// No timer can be armed before the wheel exists; there is nothing to set up yet.
void init_timers(void) {}

// The batches of read-copy-update start with its tasklet; until then a tick only counts the
// quiescent state it stands for.
void rcu_check_callbacks(int cpu, int user) {
  if (user || idle_cpu(cpu)) rcu_qsctr_inc(cpu);
}

// No kernel thread can be made yet.
task_struct* kthread_create(int (*)(void*), void*, const char*, ...) { return ERR_PTR<task_struct>(-38); }
void kthread_bind(task_struct*, unsigned int) {}
int kthread_stop(task_struct*) { return -38; }
int kthread_should_stop(void) { return 0; }

// The task list from init_task, walked under tasklist_lock by the caller.
task_struct* find_task_by_pid(int pid) {
  for (task_struct* p = next_task(&init_task); p != &init_task; p = next_task(p))
    if (p->pid == pid) return p;
  return init_task.pid == pid ? &init_task : nullptr;
}
EXPORT_SYMBOL(find_task_by_pid);

// Every task is its own thread group until groups exist.
task_struct* next_thread(const task_struct* p) { return const_cast<task_struct*>(p); }
EXPORT_SYMBOL(next_thread);

// Nobody frees tasks and address spaces yet: the last drop is only recorded.
void __put_task_struct(task_struct* tsk) {
  qv_sched_refs.put_task_struct++;
  qv_sched_refs.last_task = tsk;
}

void __mmdrop(mm_struct* mm) {
  qv_sched_refs.mmdrop++;
  qv_sched_refs.last_mm = mm;
}

// No unwinder: nothing to show.
void show_stack(task_struct*, unsigned long*) {}
void touch_nmi_watchdog(void) {}

}  // namespace tavro
