// Stand-ins for the scheduling policy calls, until their code exists. Each answers -ENOSYS, so that
// its row of the system-call table fails as an unserved number does; the code that builds the call
// replaces its definition here.
#include "asm/errno.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_nice(int) { return -ENOSYS; }
long sys_sched_setparam(pid_t, struct sched_param*) { return -ENOSYS; }
long sys_sched_getparam(pid_t, struct sched_param*) { return -ENOSYS; }
long sys_sched_setscheduler(pid_t, int, struct sched_param*) { return -ENOSYS; }
long sys_sched_getscheduler(pid_t) { return -ENOSYS; }
long sys_sched_yield(void) { return -ENOSYS; }
long sys_sched_get_priority_max(int) { return -ENOSYS; }
long sys_sched_get_priority_min(int) { return -ENOSYS; }
long sys_sched_rr_get_interval(pid_t, struct timespec*) { return -ENOSYS; }
long sys_sched_setaffinity(pid_t, unsigned int, unsigned long*) { return -ENOSYS; }
long sys_sched_getaffinity(pid_t, unsigned int, unsigned long*) { return -ENOSYS; }

}  // namespace tavro
