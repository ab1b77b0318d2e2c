// Stand-ins for the later layers the init thread and the kernel starter enter: the init
// task's set-up with the task-state records, the double-fault handler and the boot code.
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"

namespace tavro {

volatile u32 qv_startup_32_reached;
tss_struct init_tss[NR_CPUS];

// The boot task's stack and thread_info; the task-state records stay as the start-up code
// will fill them.
int QV_init_init_task(void) {
  thread_info* ti = &init_thread_union.thread_info;
  init_task.thread_info = ti;
  ti->task = &init_task;
  QV_prepare_thread_info(ti);
  return 0;
}

void QV_init_doublefault(void) {}

// The boot task records that it ran and parks: the kernel proper is not there yet.
extern "C" void startup_32(void) {
  qv_startup_32_reached = 1;
  for (;;) DevHlp_ProcBlockWait(reinterpret_cast<u32>(&qv_startup_32_reached), 1000, 1);
}

}  // namespace tavro
