// Stand-ins for the thread-id address of a new task, until their code exists. Each answers -ENOSYS,
// so that its row of the system-call table fails as an unserved number does; the code that builds
// the call replaces its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_set_tid_address(int*) { return -ENOSYS; }

}  // namespace tavro
