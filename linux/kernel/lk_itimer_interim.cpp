// Stand-ins for interval and POSIX timers, until their code exists. Each answers -ENOSYS, so that
// its row of the system-call table fails as an unserved number does; the code that builds the call
// replaces its definition here. No POSIX clock or timer cache is set up either (-ENOSYS).
#include "asm/errno.h"
#include "linux/init.h"
#include "linux/posix-timers.h"
#include "linux/syscalls.h"
#include "linux/time.h"

namespace tavro {

long sys_setitimer(int, struct itimerval*, struct itimerval*) { return -ENOSYS; }
long sys_getitimer(int, struct itimerval*) { return -ENOSYS; }
long sys_timer_create(clockid_t, struct sigevent*, timer_t*) { return -ENOSYS; }
long sys_timer_settime(timer_t, int, const struct itimerspec*,
                       struct itimerspec*) { return -ENOSYS; }
long sys_timer_gettime(timer_t, struct itimerspec*) { return -ENOSYS; }
long sys_timer_getoverrun(timer_t) { return -ENOSYS; }
long sys_timer_delete(timer_t) { return -ENOSYS; }
long sys_clock_settime(clockid_t, const struct timespec*) { return -ENOSYS; }
long sys_clock_gettime(clockid_t, struct timespec*) { return -ENOSYS; }
long sys_clock_getres(clockid_t, struct timespec*) { return -ENOSYS; }
long sys_clock_nanosleep(clockid_t, int, const struct timespec*,
                         struct timespec*) { return -ENOSYS; }

// No interval timer exists to re-arm, nor a timer to delete.
void do_schedule_next_timer(siginfo*) {}
void exit_itimers(signal_struct*) {}

namespace {
int init_posix_timers(void) { return -ENOSYS; }
}  // namespace
__initcall(init_posix_timers);

// Nobody sleeps on an absolute clock time before clock_nanosleep exists: nothing to wake.
void clock_was_set(void) {}

}  // namespace tavro
