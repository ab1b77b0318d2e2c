// Stand-ins for the interrupt descriptors, the softirqs, the scheduler, the wait queues, fork
// and exit, until their own code exists. A wait queue
// here is a list of sleepers blocked on their own records with ProcBlock.
#include "dev32/qvsched_interim.h"

#include "dev32/qvinterim.h"
#include "linux/interrupt.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/time.h"
#include "linux/wait.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

qv_sched_interim_trace qv_sched_interim;

task_struct init_task;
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

namespace {

struct sleeper {
  list_head link;
  volatile u32 woken;
};

// Sleeps on q for up to ms (0xFFFFFFFF: no limit); true when woken.
bool sleep_here(wait_queue_head_t* q, u32 ms) {
  sleeper s;
  s.woken = 0;
  u32 f;
  spin_lock_irqsave(&q->lock, f);
  list_add_tail(&s.link, &q->task_list);
  spin_unlock_irqrestore(&q->lock, f);
  u32 saved = cpu_save_flags();
  cpu_cli();
  if (!s.woken) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&s), ms, 1);
  cpu_restore_flags(saved);
  spin_lock_irqsave(&q->lock, f);
  list_del(&s.link);
  spin_unlock_irqrestore(&q->lock, f);
  if (current) current->state = TASK_RUNNING;
  return s.woken;
}

}  // namespace

void __wake_up(wait_queue_head_t* q, unsigned int, int) {
  qv_interim.wake_up++;
  if (list_empty(&q->task_list)) return;  // sleepers add themselves without yielding
  u32 f;
  spin_lock_irqsave(&q->lock, f);
  list_head* pos;
  list_for_each(pos, &q->task_list) {
    sleeper* s = list_entry(pos, sleeper, link);
    s->woken = 1;
    DevHlp_ProcRunWake(reinterpret_cast<u32>(s));
  }
  spin_unlock_irqrestore(&q->lock, f);
}

void sleep_on(wait_queue_head_t* q) { sleep_here(q, 0xFFFFFFFF); }

long sleep_on_timeout(wait_queue_head_t* q, long timeout) {
  return sleep_here(q, jiffies_to_msecs((unsigned long)timeout)) ? 1 : 0;
}

// One task runs at a time and there is nobody to switch to.
void schedule(void) {}

long schedule_timeout(long timeout) {
  if (timeout < 0) return 0;
  u8 r = DevHlp_ProcBlockWait(reinterpret_cast<u32>(current), jiffies_to_msecs((unsigned long)timeout), 1);
  if (current) current->state = TASK_RUNNING;
  return r == PB_WOKEN ? 1 : 0;
}

void schedule_tail(task_struct*) { qv_sched_interim.schedule_tail++; }

void wake_up_forked_process(task_struct* p) { QV_wake_up_forked_process(p); }

task_struct* QV_copy_process(task_struct* parent, task_struct* task, u32, u32, pt_regs*, u32,
                             s32*, s32*) {
  qv_sched_interim.copy_process++;
  if (!task) return reinterpret_cast<task_struct*>(-38);  // -ENOSYS
  if (parent && task != parent) task->real_parent = task->parent = parent;
  return task;
}

void QV_exit_current_exit(task_struct* task) {
  qv_sched_interim.exit_current_exit++;
  qv_sched_interim.last_exited = task;
  task->state = TASK_DEAD;
}

task_struct* __switch_to(task_struct* prev, task_struct*) {
  qv_sched_interim.switch_to++;
  return prev;
}

}  // namespace tavro
