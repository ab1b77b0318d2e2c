// Stand-ins for signal sends; signal masks, actions and waiting, until their code exists. Each
// answers -ENOSYS, so that its row of the system-call table fails as an unserved number does; the
// code that builds the call replaces its definition here.
#include "asm/errno.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/syscalls.h"

namespace tavro {

// Signal sends.
long sys_kill(int, int) { return -ENOSYS; }
long sys_rt_sigqueueinfo(int, int, struct siginfo*) { return -ENOSYS; }
long sys_tkill(int, int) { return -ENOSYS; }
long sys_tgkill(int, int, int) { return -ENOSYS; }

// Signal masks, actions and waiting.
long sys_restart_syscall(void) { return -ENOSYS; }
long sys_pause(void) { return -ENOSYS; }
unsigned long sys_signal(int, __sighandler_t) { return -ENOSYS; }
long sys_sgetmask(void) { return -ENOSYS; }
long sys_ssetmask(int) { return -ENOSYS; }
long sys_sigpending(old_sigset_t*) { return -ENOSYS; }
long sys_sigprocmask(int, old_sigset_t*, old_sigset_t*) { return -ENOSYS; }
long sys_rt_sigaction(int, const struct sigaction*, struct sigaction*, size_t) { return -ENOSYS; }
long sys_rt_sigprocmask(int, sigset_t*, sigset_t*, size_t) { return -ENOSYS; }
long sys_rt_sigpending(sigset_t*, size_t) { return -ENOSYS; }
long sys_rt_sigtimedwait(const sigset_t*, struct siginfo*, const struct timespec*,
                         size_t) { return -ENOSYS; }

// From the kernel: the signal is only marked pending for the task; nothing queues, wakes or
// delivers it.
int send_sig(int sig, task_struct* p, int) {
  if (sig < 1 || sig > 64) return -EINVAL;
  p->pending.signal.sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
  return 0;
}
EXPORT_SYMBOL(send_sig);

}  // namespace tavro
