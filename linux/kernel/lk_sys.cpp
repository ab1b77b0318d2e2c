// System information and credentials calls.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

// The numbers Linux leaves without a service fail without a message.
long sys_ni_syscall(void) { return -ENOSYS; }

}  // namespace tavro
