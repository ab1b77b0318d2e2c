// Stand-ins for signal sends; signal masks, actions and waiting, until their code exists. The
// system calls answer -ENOSYS, so that their rows of the system-call table fail as unserved
// numbers do. The services fork and exit call keep their own counts and wake-ups and no more:
// the records are freed at their last reference, parents' waiters are woken, masks change,
// but no signal is queued with its information or delivered. The code that builds each
// replaces its definition here.
#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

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

int group_send_sig_info(int sig, siginfo*, task_struct* p) {
  if (sig < 0 || sig > 64) return -EINVAL;
  if (sig) sigaddset(&p->signal->shared_pending.signal, sig);
  return 0;
}

int kill_pg_info(int sig, siginfo* info, int pgrp) {
  if (pgrp <= 0) return -EINVAL;
  int found = 0;
  task_struct* p;
  do_each_task_pid(pgrp, PIDTYPE_PGID, p) {
    found = 1;
    group_send_sig_info(sig, info, p);
  }
  return found ? 0 : -ESRCH;
}
EXPORT_SYMBOL(kill_pg_info);

namespace {

// The signals of the set not blocked by the mask.
bool pending_in(const sigpending* p, const sigset_t* blocked) {
  return (p->signal.sig[0] & ~blocked->sig[0]) || (p->signal.sig[1] & ~blocked->sig[1]);
}

void flush_sigqueue(sigpending* p) {
  sigemptyset(&p->signal);
  INIT_LIST_HEAD(&p->list);
}

}  // namespace

void recalc_sigpending_tsk(task_struct* t) {
  if ((t->signal && t->signal->group_stop_count > 0) || pending_in(&t->pending, &t->blocked) ||
      (t->signal && pending_in(&t->signal->shared_pending, &t->blocked)))
    set_tsk_thread_flag(t, TIF_SIGPENDING);
  else
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

void recalc_sigpending(void) { recalc_sigpending_tsk(current); }
EXPORT_SYMBOL(recalc_sigpending);

void signal_wake_up(task_struct* t, int resume) {
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  wake_up_state(t, resume ? TASK_INTERRUPTIBLE | TASK_STOPPED : TASK_INTERRUPTIBLE);
}

int sigprocmask(int how, sigset_t* set, sigset_t* oldset) {
  task_struct* me = current;
  spin_lock_irq(&me->sighand->siglock);
  sigset_t old = me->blocked;
  int error = 0;
  switch (how) {
    case SIG_BLOCK:
      me->blocked.sig[0] |= set->sig[0];
      me->blocked.sig[1] |= set->sig[1];
      break;
    case SIG_UNBLOCK:
      me->blocked.sig[0] &= ~set->sig[0];
      me->blocked.sig[1] &= ~set->sig[1];
      break;
    case SIG_SETMASK:
      me->blocked = *set;
      break;
    default:
      error = -EINVAL;
  }
  if (!error) recalc_sigpending_tsk(me);
  spin_unlock_irq(&me->sighand->siglock);
  if (!error && oldset) *oldset = old;
  return error;
}
EXPORT_SYMBOL(sigprocmask);

void flush_signals(task_struct* t) {
  u32 flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  clear_tsk_thread_flag(t, TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}
EXPORT_SYMBOL(flush_signals);

// The caller holds the task's siglock.
void flush_signal_handlers(task_struct* t, int force_default) {
  for (k_sigaction& ka : t->sighand->action) {
    if (force_default || ka.sa_handler_ != SIG_IGN) ka.sa_handler_ = SIG_DFL;
    ka.sa_flags = 0;
    sigemptyset(&ka.sa_mask);
  }
}

// Pending signals the new action makes moot are not discarded yet.
int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact) {
  if (sig < 1 || sig > 64 || (act && (sig == SIGKILL || sig == SIGSTOP))) return -EINVAL;
  task_struct* me = current;
  k_sigaction* k = &me->sighand->action[sig - 1];
  spin_lock_irq(&me->sighand->siglock);
  if (signal_pending(me)) {
    spin_unlock_irq(&me->sighand->siglock);
    return -ERESTARTNOINTR;
  }
  if (oact) *oact = *k;
  if (act) {
    *k = *act;
    sigdelset(&k->sa_mask, SIGKILL);
    sigdelset(&k->sa_mask, SIGSTOP);
  }
  spin_unlock_irq(&me->sighand->siglock);
  return 0;
}

// The caller holds tasklist_lock for writing.
void __exit_signal(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  sighand_struct* sighand = tsk->sighand;
  if (!sig || !atomic_read(&sig->count)) {
    QV_BUG("lk_signal", __LINE__);
    return;
  }
  spin_lock(&sighand->siglock);
  if (atomic_dec_and_test(&sig->count)) {
    if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
    tsk->signal = nullptr;
    spin_unlock(&sighand->siglock);
    flush_sigqueue(&sig->shared_pending);
    kmem_cache_free(signal_cachep, sig);
  } else {
    if (sig->group_exit && atomic_read(&sig->count) == sig->notify_count) {
      wake_up_process(sig->group_exit_task);
      sig->group_exit_task = nullptr;
    }
    if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
    tsk->signal = nullptr;
    spin_unlock(&sighand->siglock);
  }
  clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
  flush_sigqueue(&tsk->pending);
}

void exit_signal(task_struct* tsk) {
  write_lock_irq(&tasklist_lock);
  __exit_signal(tsk);
  write_unlock_irq(&tasklist_lock);
}

// The caller holds tasklist_lock for writing.
void __exit_sighand(task_struct* tsk) {
  sighand_struct* sighand = tsk->sighand;
  tsk->sighand = nullptr;
  if (sighand && atomic_dec_and_test(&sighand->count)) kmem_cache_free(sighand_cachep, sighand);
}

void exit_sighand(task_struct* tsk) {
  write_lock_irq(&tasklist_lock);
  __exit_sighand(tsk);
  write_unlock_irq(&tasklist_lock);
}

// No SIGCHLD is sent; the parent's waiters learn of the child.
void do_notify_parent(task_struct* tsk, int) { __wake_up_parent(tsk, tsk->parent); }

void __wake_up_parent(task_struct* p, task_struct* parent) {
  wake_up_interruptible_sync(&parent->wait_chldexit);
  if (parent->tgid == p->tgid) return;
  // A child of another group may be waited for by any thread of the parent's.
  for (task_struct* t = next_thread(parent); t != parent; t = next_thread(t)) {
    if (t->sighand != parent->sighand) {
      QV_BUG("lk_signal", __LINE__);
      return;
    }
    wake_up_interruptible_sync(&t->wait_chldexit);
  }
}

void zap_other_threads(task_struct* p) {
  p->signal->group_stop_count = 0;
  for (task_struct* t = next_thread(p); t != p; t = next_thread(t)) {
    if (t->state & (TASK_ZOMBIE | TASK_DEAD)) continue;
    if (t != p->group_leader) t->exit_signal = -1;
    sigaddset(&t->pending.signal, SIGKILL);
    static constexpr int kStops[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
    for (int stop : kStops) sigdelset(&t->pending.signal, stop);
    signal_wake_up(t, 1);
  }
}

}  // namespace tavro
