// Stand-ins for memory areas, until their code exists. Each answers -ENOSYS, so that its row of the
// system-call table fails as an unserved number does; the code that builds the call replaces its
// definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

unsigned long sys_brk(unsigned long) { return -ENOSYS; }
long sys_munmap(unsigned long, size_t) { return -ENOSYS; }

}  // namespace tavro
