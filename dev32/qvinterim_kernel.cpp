// Stand-ins for kernel services of later layers that the host layer already calls: the
// file systems' sync and the waking of wait queues.
#include "dev32/qvinterim.h"
#include "linux/syscalls.h"
#include "linux/wait.h"

namespace tavro {

// There are no file systems to write back.
long sys_sync(void) {
  qv_interim.sys_sync++;
  return 0;
}

// Nobody can be queued on a wait queue before the scheduler exists.
void __wake_up(wait_queue_head_t*, unsigned int, int) { qv_interim.wake_up++; }

}  // namespace tavro
