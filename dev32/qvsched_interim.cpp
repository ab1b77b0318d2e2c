// Stand-ins for the interrupt descriptors, the softirqs, the timed sleep, fork and exit, and
// the boot task, until their own code exists.
#include "dev32/qvsched_interim.h"

#include "dev32/qvinterim.h"
#include "linux/interrupt.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "linux/wait.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

// The records below name only what is not zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

qv_sched_interim_trace qv_sched_interim;

// What the scheduler reads of the boot task: its own list heads, a nice-0 priority with a
// slice, every CPU, no big kernel lock, the kernel's address space to lend.
task_struct init_task = {
    .usage = ATOMIC_INIT(2),
    .lock_depth = -1,
    .prio = 120,
    .static_prio = 120,
    .run_list = LIST_HEAD_INIT(init_task.run_list),
    .cpus_allowed = 0xFFFFFFFF,
    .time_slice = 31,
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .ptrace_children = LIST_HEAD_INIT(init_task.ptrace_children),
    .ptrace_list = LIST_HEAD_INIT(init_task.ptrace_list),
    .active_mm = &init_mm,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_task.wait_chldexit),
    .comm = "swapper",
};
EXPORT_SYMBOL(init_task);
thread_union init_thread_union __attribute__((aligned(8192)));
u32 total_forks;
struct exec_domain {
  u32 unused;
};
exec_domain default_exec_domain;

long do_no_restart_syscall(restart_block*) { return -4; }  // -EINTR

unsigned int do_IRQ(pt_regs regs) {
  qv_sched_interim.do_irq++;
  qv_sched_interim.last_irq_line = (u32)regs.orig_eax & 0xFF;
  if (qv_sched_interim.irq_handler) qv_sched_interim.irq_handler((u32)regs.orig_eax & 0xFF);
  return 1;
}

void do_softirq(void) {
  qv_sched_interim.do_softirq++;
  if (qv_sched_interim.softirq_hook) qv_sched_interim.softirq_hook();
}
EXPORT_SYMBOL(do_softirq);

long schedule_timeout(long timeout) {
  if (timeout < 0) return 0;
  u8 r = DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), jiffies_to_msecs((unsigned long)timeout), 1);
  if (current) current->state = TASK_RUNNING;
  return r == PB_WOKEN ? 1 : 0;
}
EXPORT_SYMBOL(schedule_timeout);

task_struct* QV_copy_process(task_struct* parent, task_struct* task, u32, u32, pt_regs*, u32,
                             s32*, s32*) {
  qv_sched_interim.copy_process++;
  if (!task) return reinterpret_cast<task_struct*>(-38);  // -ENOSYS
  if (parent && task != parent) task->real_parent = task->parent = parent;
  // The scheduler's part of a fork, which the host's wake_up_forked_process relies on.
  sched_fork(task);
  return task;
}

void QV_exit_current_exit(task_struct* task) {
  qv_sched_interim.exit_current_exit++;
  qv_sched_interim.last_exited = task;
  task->state = TASK_DEAD;
}

}  // namespace tavro
