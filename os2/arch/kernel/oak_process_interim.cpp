// Stand-ins for fork, execve, clone and vfork, which take the frame, and the thread-area calls,
// until their code exists. Each answers -ENOSYS, so that its row of the system-call table fails as
// an unserved number does; the code that builds the call replaces its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

int sys_fork(struct pt_regs) { return -ENOSYS; }
int sys_execve(struct pt_regs) { return -ENOSYS; }
int sys_clone(struct pt_regs) { return -ENOSYS; }
int sys_vfork(struct pt_regs) { return -ENOSYS; }
long sys_set_thread_area(struct user_desc*) { return -ENOSYS; }
long sys_get_thread_area(struct user_desc*) { return -ENOSYS; }

}  // namespace tavro
