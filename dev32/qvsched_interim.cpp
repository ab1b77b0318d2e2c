// Stand-ins for the interrupt descriptors, the softirqs, the timed sleep, the boot task's
// stack and the execution domain, until their own code exists.
#include "dev32/qvsched_interim.h"

#include "dev32/qvinterim.h"
#include "linux/interrupt.h"
#include "linux/module.h"
#include "linux/personality.h"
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

thread_union init_thread_union __attribute__((aligned(8192)));
exec_domain default_exec_domain = {.name = "Linux"};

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

}  // namespace tavro
