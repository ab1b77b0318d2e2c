// Softirqs and tasklets. Nothing runs on OS/2's interrupt path: the end of the outermost
// interrupt wakes the host's service thread, which lends itself the interrupted task's identity
// and calls do_softirq; softirqs also run in local_bh_enable and on ksoftirqd/0, which takes
// over what a run leaves pending after ten passes.
#include "linux/cpu.h"
#include "linux/interrupt.h"

#include "asm/bitops.h"
#include "linux/hardirq.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "os2/cpu.h"
#include "linux/notifier.h"
#include "linux/smp.h"

namespace tavro {

irq_cpustat_t irq_stat[NR_CPUS];
EXPORT_SYMBOL(irq_stat);
softirq_action softirq_vec[NR_SOFTIRQS];
task_struct* per_cpu__ksoftirqd;

namespace {

constexpr const char* kModule = "lk_softirq";
constexpr int kLocalBhEnableLine = 146;
constexpr int kTaskletActionLine = 249;
constexpr int kTaskletHiActionLine = 282;
constexpr int kTaskletVecLine = 436;
constexpr int kTaskletHiVecLine = 437;
constexpr int MAX_SOFTIRQ_RESTART = 10;

// Newest first.
struct tasklet_head {
  tasklet_struct* list;
} __packed;

tasklet_head per_cpu__tasklet_vec;
tasklet_head per_cpu__tasklet_hi_vec;

void set_pending(u32 nr) { irq_stat[smp_processor_id()].__softirq_pending |= 1u << nr; }

void wakeup_softirqd(void) {
  task_struct* tsk = __get_cpu_var(ksoftirqd);
  if (tsk && tsk->state != TASK_RUNNING) wake_up_process(tsk);
}

// Interrupts are disabled on entry and on return.
void __do_softirq(void) {
  u32 pending = local_softirq_pending();
  local_bh_disable();
  int restarts = MAX_SOFTIRQ_RESTART;
  for (;;) {
    irq_stat[smp_processor_id()].__softirq_pending = 0;
    cpu_sti();
    for (softirq_action* h = softirq_vec; pending; h++, pending >>= 1)
      if ((pending & 1) && h->action) h->action(h);
    cpu_cli();
    pending = local_softirq_pending();
    if (!pending || !--restarts) break;
  }
  if (pending) wakeup_softirqd();
  current_thread_info()->preempt_count -= SOFTIRQ_OFFSET;
}

void run_tasklets(tasklet_head* head, u32 vector, int bug_line) {
  cpu_cli();
  tasklet_struct* list = head->list;
  head->list = nullptr;
  cpu_sti();
  while (list) {
    tasklet_struct* t = list;
    list = list->next;
    if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
      if (!atomic_read(&t->count)) {
        if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
          // Queued without its mark: it is not run.
          QV_BUG(kModule, bug_line);
        } else {
          t->func(t->data);
        }
        clear_bit(TASKLET_STATE_RUN, &t->state);
        continue;
      }
      clear_bit(TASKLET_STATE_RUN, &t->state);
    }
    // Disabled, or running elsewhere: back on the list for the next run.
    cpu_cli();
    t->next = head->list;
    head->list = t;
    set_pending(vector);
    cpu_sti();
  }
}

void tasklet_action(softirq_action*) { run_tasklets(&__get_cpu_var(tasklet_vec), TASKLET_SOFTIRQ, kTaskletActionLine); }

void tasklet_hi_action(softirq_action*) {
  run_tasklets(&__get_cpu_var(tasklet_hi_vec), HI_SOFTIRQ, kTaskletHiActionLine);
}

void queue_tasklet(tasklet_head* head, tasklet_struct* t, u32 vector) {
  u32 flags = cpu_save_flags();
  cpu_cli();
  t->next = head->list;
  head->list = t;
  raise_softirq_irqoff(vector);
  cpu_restore_flags(flags);
}

int cpu_callback(notifier_block*, unsigned long action, void* hcpu) {
  int cpu = (int)reinterpret_cast<uintptr_t>(hcpu);
  if (action == CPU_UP_PREPARE) {
    if (per_cpu(tasklet_vec, cpu).list) {
      QV_BUG(kModule, kTaskletVecLine);
      return NOTIFY_BAD;
    }
    if (per_cpu(tasklet_hi_vec, cpu).list) {
      QV_BUG(kModule, kTaskletHiVecLine);
      return NOTIFY_BAD;
    }
    task_struct* p = kthread_create(ksoftirqd, hcpu, "ksoftirqd/%d", cpu);
    if (IS_ERR(p)) {
      printk("ksoftirqd for %i failed\n", cpu);
      return NOTIFY_BAD;
    }
    kthread_bind(p, (unsigned int)cpu);
    per_cpu(ksoftirqd, cpu) = p;
  } else if (action == CPU_ONLINE) {
    // A CPU whose thread could not be made has none to wake.
    if (task_struct* p = per_cpu(ksoftirqd, cpu)) wake_up_process(p);
  }
  return NOTIFY_OK;
}

notifier_block cpu_nfb = {cpu_callback, nullptr, 0};

}  // namespace

void open_softirq(int nr, void (*action)(softirq_action*), void* data) {
  softirq_vec[nr].action = action;
  softirq_vec[nr].data = data;
}
EXPORT_SYMBOL(open_softirq);

void raise_softirq_irqoff(unsigned int nr) {
  set_pending(nr);
  // In interrupt context the run follows at the end of the interrupt, on the service thread.
  if (!in_interrupt()) wakeup_softirqd();
}
EXPORT_SYMBOL(raise_softirq_irqoff);

void raise_softirq(unsigned int nr) {
  u32 flags = cpu_save_flags();
  cpu_cli();
  raise_softirq_irqoff(nr);
  cpu_restore_flags(flags);
}
EXPORT_SYMBOL(raise_softirq);

void do_softirq(void) {
  if (in_interrupt()) return;
  u32 flags = cpu_save_flags();
  cpu_cli();
  if (local_softirq_pending()) __do_softirq();
  cpu_restore_flags(flags);
}
EXPORT_SYMBOL(do_softirq);

void local_bh_enable(void) {
  current_thread_info()->preempt_count -= SOFTIRQ_OFFSET;
  if (cpu_irqs_disabled()) QV_WARN("local_bh_enable", kModule, kLocalBhEnableLine);
  if (!in_interrupt() && local_softirq_pending()) do_softirq();
}
EXPORT_SYMBOL(local_bh_enable);

void tasklet_init(tasklet_struct* t, void (*func)(u32), u32 data) {
  t->next = nullptr;
  t->state = 0;
  atomic_set(&t->count, 0);
  t->func = func;
  t->data = data;
}
EXPORT_SYMBOL(tasklet_init);

void __tasklet_schedule(tasklet_struct* t) { queue_tasklet(&__get_cpu_var(tasklet_vec), t, TASKLET_SOFTIRQ); }
EXPORT_SYMBOL(__tasklet_schedule);

void __tasklet_hi_schedule(tasklet_struct* t) { queue_tasklet(&__get_cpu_var(tasklet_hi_vec), t, HI_SOFTIRQ); }
EXPORT_SYMBOL(__tasklet_hi_schedule);

// In interrupt context a wait would yield inside an OS/2 interrupt handler (or a softirq that
// the tasklet's own run waits behind): it says so and returns. Both waits give the processor
// up, since the run they wait for is on another OS/2 thread that needs it.
void tasklet_kill(tasklet_struct* t) {
  if (in_interrupt()) {
    printk("Attempt to kill tasklet from interrupt\n");
    return;
  }
  while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
    do yield();
    while (test_bit(TASKLET_STATE_SCHED, &t->state));
  }
  while (test_bit(TASKLET_STATE_RUN, &t->state)) yield();
  clear_bit(TASKLET_STATE_SCHED, &t->state);
}
EXPORT_SYMBOL(tasklet_kill);

void softirq_init(void) {
  open_softirq(TASKLET_SOFTIRQ, tasklet_action, nullptr);
  open_softirq(HI_SOFTIRQ, tasklet_hi_action, nullptr);
}

int ksoftirqd(void*) {
  set_user_nice(current, 19);
  current->flags |= PF_NOFREEZE;
  set_current_state(TASK_INTERRUPTIBLE);
  while (!kthread_should_stop()) {
    if (!local_softirq_pending()) schedule();
    __set_current_state(TASK_RUNNING);
    while (local_softirq_pending()) {
      do_softirq();
      cond_resched();
    }
    __set_current_state(TASK_INTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

int spawn_ksoftirqd(void) {
  void* cpu = reinterpret_cast<void*>((uintptr_t)smp_processor_id());
  cpu_callback(&cpu_nfb, CPU_UP_PREPARE, cpu);
  cpu_callback(&cpu_nfb, CPU_ONLINE, cpu);
  register_cpu_notifier(&cpu_nfb);
  return 0;
}

}  // namespace tavro
