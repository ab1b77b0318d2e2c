// Stand-ins until reclaim and the scheduler exist.
#include "dev32/qvmemobj_interim.h"
#include "linux/sched.h"
#include "os2/devhlp.h"

namespace tavro {

// No shrinker can have registered before reclaim exists.
int QV_call_shrinkers(int) { return 0; }

namespace {
constexpr u32 kHz = 310;
constexpr long kForever = 0x7FFFFFFF;
}  // namespace

// Without a scheduler the task's own thread simply blocks on the task's address, which is
// where a wake-up of the task arrives. Weak, so that the scheduler's own takes its place.
__attribute__((weak)) long schedule_timeout(long timeout) {
  task_struct* task = current;
  u32 ms = timeout >= kForever ? 0xFFFFFFFF
           : timeout <= 0      ? 0
                               : (u32)((u64)timeout * 1000 / kHz);
  u8 woke = PB_TIMEOUT;
  if (ms) woke = DevHlp_ProcBlockWait((u32)task, ms, task->state == TASK_INTERRUPTIBLE);
  task->state = TASK_RUNNING;
  // How long a wake-up left is not known here: the caller is told the whole time remains.
  return woke == PB_TIMEOUT || timeout <= 0 ? 0 : timeout;
}

}  // namespace tavro
