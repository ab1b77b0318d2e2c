// Stand-ins for exit and wait, until their code exists. Each answers -ENOSYS, so that its row of
// the system-call table fails as an unserved number does; the code that builds the call replaces
// its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_exit(int) { return -ENOSYS; }
long sys_waitpid(pid_t, unsigned int*, int) { return -ENOSYS; }
long sys_wait4(pid_t, unsigned int*, int, struct rusage*) { return -ENOSYS; }
long sys_exit_group(int) { return -ENOSYS; }

}  // namespace tavro
