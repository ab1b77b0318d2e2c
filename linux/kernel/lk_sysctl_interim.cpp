// Stand-ins for binary sysctl, until their code exists. Each answers -ENOSYS, so that its row of
// the system-call table fails as an unserved number does; the code that builds the call replaces
// its definition here.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/syscalls.h"
#include "linux/sysctl.h"

namespace tavro {

long sys_sysctl(struct __sysctl_args*) { return -ENOSYS; }

// There is no /proc: the text handlers answer as their own code will.
int proc_dointvec(ctl_table*, int, file*, void*, size_t*) { return -ENOSYS; }
EXPORT_SYMBOL(proc_dointvec);

}  // namespace tavro
