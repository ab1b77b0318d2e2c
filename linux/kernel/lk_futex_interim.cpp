// Stand-ins for futexes, until their code exists. Each answers -ENOSYS, so that its row of the
// system-call table fails as an unserved number does; the code that builds the call replaces its
// definition here. Neither the futex file system nor its hash buckets are set up (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_futex(u32*, int, int, struct timespec*, u32*, int) { return -ENOSYS; }

namespace {
int init(void) { return -ENOSYS; }
}  // namespace
__initcall(init);

}  // namespace tavro
