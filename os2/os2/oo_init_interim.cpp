// Stand-ins for the later layers the init thread and the kernel starter enter: the init
// task's stack record, the double-fault handler and the boot code.
#include "asm/thread_info.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"

namespace tavro {

volatile u32 qv_startup_32_reached;

// The boot task's stack and thread information; the task-state record comes with the boot
// code.
int QV_init_init_task(void) {
  thread_info* ti = &init_thread_union.thread_info;
  ti->task = &init_task;
  init_task.thread_info = ti;
  ti->exec_domain = &default_exec_domain;
  ti->flags = 0;
  ti->cpu = 0;
  ti->preempt_count = 0;
  ti->addr_limit = 0xFFFFFFFF;
  ti->restart_block.fn = do_no_restart_syscall;
  return 0;
}

void QV_init_doublefault(void) {}

// The boot task records that it ran and parks: the kernel proper is not there yet.
extern "C" void startup_32(void) {
  qv_startup_32_reached = 1;
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&qv_startup_32_reached), 1000, 1);
}

}  // namespace tavro
