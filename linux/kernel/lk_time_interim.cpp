// Stand-ins for the time of day and its adjustment, until their code exists. Each answers -ENOSYS,
// so that its row of the system-call table fails as an unserved number does; the code that builds
// the call replaces its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_time(int*) { return -ENOSYS; }
long sys_stime(time_t*) { return -ENOSYS; }
long sys_gettimeofday(struct timeval*, struct timezone*) { return -ENOSYS; }
long sys_settimeofday(struct timeval*, struct timezone*) { return -ENOSYS; }
long sys_adjtimex(struct timex*) { return -ENOSYS; }

}  // namespace tavro
