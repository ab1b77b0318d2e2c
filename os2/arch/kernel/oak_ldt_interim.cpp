// Stand-ins for the local descriptor table call, until their code exists. Each answers -ENOSYS, so
// that its row of the system-call table fails as an unserved number does; the code that builds the
// call replaces its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

int sys_modify_ldt(int, void*, unsigned long) { return -ENOSYS; }

}  // namespace tavro
