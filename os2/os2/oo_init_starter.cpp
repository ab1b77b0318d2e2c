// The kernel starter: the thread that starts the boot task at startup_32 and then waits, as a
// task of its own, until OS/2's start-up goes on.
#include "asm/processor.h"
#include "asm/thread_info.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

constexpr u32 kPollMs = 10;

bool init_pending() { return P_INIT_COUNT && *P_INIT_COUNT != 0; }

void block_ms(const void* event, u32 ms) { DevHlp_ProcBlockWait(reinterpret_cast<u32>(event), ms, 1); }

}  // namespace

void QV_kernel_starter(void) {
  thread_info* boot_ti = init_task.thread_info ? init_task.thread_info : &init_thread_union.thread_info;
  QV_StartNewTask(reinterpret_cast<u32>(boot_ti) + THREAD_SIZE, reinterpret_cast<u32>(startup_32), 0, QV_START_WAIT);
  while (init_pending() && qv_current_available == 0) block_ms(P_INIT_COUNT, kPollMs);
  while (qv_init_task == nullptr && init_pending()) block_ms(&qv_init_task, kPollMs);
  if (!init_pending()) return;
  QV_enter_init_current();
  // Nothing wakes this thread when OS/2's INIT completes: it looks again every 10 ticks.
  while (init_pending()) {
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(10);
    current->state = TASK_RUNNING;
  }
  QV_leave_current();
}

}  // namespace tavro
