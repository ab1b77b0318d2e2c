// The one place where a pending signal is acted on: the exit of an OS/2 program's system call
// (and the door before a call, when a signal is pending). No handler ever runs, as the driver
// never runs program code, and no task stops through a signal; ignored signals, stop signals
// and handled ones are taken off and dropped. A fatal signal ends a captured program's task
// (the door ends it once the call's result is stored, the program going on); an uncaptured
// caller's task ends with its call anyway; pid 1 gets only the signals it handles, as Linux's
// init. Kernel callers keep their signals, as Linux delivers only on the way to user mode.
#include "asm/ptrace.h"
#include "asm/uaccess.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "os2/qv_host_services.h"
#include "os2/qvcurrent.h"

namespace tavro {

namespace {

constexpr const char* kModule = "oak_signal";

// The exit work this step does itself; any other low bit is reported once per task.
constexpr u32 kOwnWork = 1u << TIF_SYSCALL_TRACE | 1u << TIF_SIGPENDING | 1u << TIF_NEED_RESCHED |
                         1u << TIF_IRET | 1u << TIF_SYSCALL_AUDIT;

bool door_call() { return current_thread_info()->addr_limit == USER_DS; }

}  // namespace

int QV_do_signal(void) {
  task_struct* me = current;
  thread_info* ti = current_thread_info();
  if (!me->sighand || !me->signal) return 0;
  bool captured = QV_is_utl_current(ti) != 0;
  int fatal = 0;
  for (;;) {
    siginfo info;
    spin_lock_irq(&me->sighand->siglock);
    int sig = dequeue_signal(me, &me->blocked, &info);
    if (!sig) {
      spin_unlock_irq(&me->sighand->siglock);
      break;
    }
    u32 handler = me->sighand->action[sig - 1].sa_handler_;
    bool kills = handler == SIGH_DFL && !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) &&
                 me->pid != 1;
    if (kills && captured) {
      signal_struct* s = me->signal;
      s->group_exit = 1;
      if (!s->group_exit_code) s->group_exit_code = sig;
      set_ti_thread_flag(ti, QV_TIF_KILLED);
    }
    spin_unlock_irq(&me->sighand->siglock);
    if (kills) fatal = sig;
    if (handler != SIGH_DFL && handler != SIGH_IGN &&
        !test_and_set_ti_thread_flag(ti, QV_TIF_HANDLER_SHOWN) && printk_ratelimit())
      printk(KERN_WARNING "signal %d to %s[%d] dropped: its handler is program code\n", sig,
             me->comm, me->pid);
  }
  spin_lock_irq(&me->sighand->siglock);
  recalc_sigpending_tsk(me);
  spin_unlock_irq(&me->sighand->siglock);
  return fatal;
}

void do_notify_resume(pt_regs*, void*, u32 thread_info_flags) {
  thread_info* ti = current_thread_info();
  if ((thread_info_flags & 1u << TIF_SIGPENDING) && door_call()) QV_do_signal();
  clear_ti_thread_flag(ti, TIF_IRET);
  if ((thread_info_flags & 0xFFFF & ~kOwnWork) && !test_and_set_ti_thread_flag(ti, QV_TIF_NOTIFY_SHOWN))
    QV_not_implemented("do_notify_resume", kModule);
}

}  // namespace tavro
