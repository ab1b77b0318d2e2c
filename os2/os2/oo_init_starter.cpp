// The kernel starter, and the switches every part of the start-up uses: the system state and
// the one that lets OS/2 go on with its own start-up. Apart from the init thread, so that
// callers of these pull in nothing else.
#include "asm/thread_info.h"
#include "linux/sched.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvinit.h"
#include "os2/qvscrio.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

constexpr u32 kPollMs = 10;

bool init_pending() { return P_INIT_COUNT && *P_INIT_COUNT != 0; }

void block_ms(const void* event, u32 ms) { DevHlp_ProcBlockWait(reinterpret_cast<u32>(event), ms, 1); }

}  // namespace

void QV_set_sysstate(u32 set, u32 clear) {
  qv_sysstate |= set;
  qv_sysstate &= ~clear;
}

void QV_set_continue_startup(void) {
  QV_close_screen();
  if (P_INIT_COUNT) *P_INIT_COUNT = 0;
}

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
