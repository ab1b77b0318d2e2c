// Stand-ins for kernel services of later layers that the host layer already calls: the
// file systems' sync.
#include "dev32/qvinterim.h"
#include "linux/syscalls.h"

namespace tavro {

// There are no file systems to write back.
long sys_sync(void) {
  qv_interim.sys_sync++;
  return 0;
}

}  // namespace tavro
