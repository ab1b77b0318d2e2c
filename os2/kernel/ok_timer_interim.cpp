// Stand-ins for sleeps and ids, until their code exists. Each answers -ENOSYS, so that its row of
// the system-call table fails as an unserved number does; the code that builds the call replaces
// its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_getpid(void) { return -ENOSYS; }
long sys_getppid(void) { return -ENOSYS; }
long sys_nanosleep(struct timespec*, struct timespec*) { return -ENOSYS; }
long sys_getuid(void) { return -ENOSYS; }
long sys_getgid(void) { return -ENOSYS; }
long sys_geteuid(void) { return -ENOSYS; }
long sys_getegid(void) { return -ENOSYS; }
long sys_gettid(void) { return -ENOSYS; }

}  // namespace tavro
