// Stand-ins for the execution domain, until their code exists. Each answers -ENOSYS, so that its
// row of the system-call table fails as an unserved number does; the code that builds the call
// replaces its definition here. The abi sysctl table is not registered either (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_personality(unsigned long) { return -ENOSYS; }

namespace {
int abi_register_sysctl(void) { return -ENOSYS; }
}  // namespace
__initcall(abi_register_sysctl);

}  // namespace tavro
