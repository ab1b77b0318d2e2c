// Stand-ins for read-ahead, until their code exists. Each answers -ENOSYS, so that its row of the
// system-call table fails as an unserved number does; the code that builds the call replaces its
// definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

ssize_t sys_readahead(int, loff_t, size_t) { return -ENOSYS; }

}  // namespace tavro
