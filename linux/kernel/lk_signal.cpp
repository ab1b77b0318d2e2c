// Signals: generating them (kill, tkill, tgkill, sigqueueinfo, the kernel's senders and POSIX
// timers), the permission rules, queueing per thread and per thread group, the choice of the
// thread that notices a group signal and taking signals off the queues; the masks, the
// handler table, the pending reports and the synchronous wait.
//
// Locks: a group's siglock (interrupts off) guards its handlers, masks and both pending sets;
// tasklist_lock is taken for reading around walks of threads, groups and sessions, before any
// siglock.
#include "linux/signal.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pid.h"
#include "linux/posix-timers.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "os2/cpu.h"
#include "os2/mm/om_slab.h"

namespace tavro {

// Carries a signal from its sender to the thread that takes it. A sender checks permission where
// programs are involved, takes the target's siglock and puts a bit, mostly with an entry holding
// the details, on the thread's own pending set or on the group's shared one; then a thread that
// can act is flagged with TIF_SIGPENDING and woken. dequeue_signal takes signals off again, the
// thread's own set first. A bit without an entry is still a signal. After a change to a mask or a
// pending set, recalc_sigpending_tsk brings the flag back in line under the same siglock.
int max_queued_signals = 1024;
// Counts the entries allocated, the preallocated ones included, against max_queued_signals.
atomic_t nr_queued_signals;

namespace {

constexpr const char* kModule = "lk_signal";

kmem_cache_t* sigqueue_cachep;

// A kernel copy moves what the class of si_code defines: all of it for codes from programs.
void copy_siginfo(siginfo* to, const siginfo* from) {
  // Codes of 0 and above move 3 * 4 + 5 * 4 = 32 bytes, which covers the five words of a child
  // report; the rest of *to stays as it was.
  memcpy(to, from, from->si_code < 0 ? sizeof(siginfo) : 3 * sizeof(s32) + 5 * sizeof(u32));
}

// The special values are markers and not records, so is_si_special has to be asked before si_code
// is read.
bool timer_info(const siginfo* info) { return !is_si_special(info) && info->si_code == SI_TIMER; }
// Senders return this when a signal is ignored or already pending, so the timer code learns that
// nothing was queued.
s32 timer_result(const siginfo* info) { return timer_info(info) ? info->fields.timer.sys_private : 0; }

// GFP_ATOMIC because senders hold a siglock with interrupts off and must not sleep. Null is an
// expected answer at the limit; send_signal then falls back to the bare bit or to -EAGAIN.
sigqueue* __sigqueue_alloc() {
  if (atomic_read(&nr_queued_signals) >= max_queued_signals) return nullptr;
  auto* q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, GFP_ATOMIC));
  if (!q) return nullptr;
  atomic_inc(&nr_queued_signals);
  memset(q, 0, sizeof *q);
  INIT_LIST_HEAD(&q->list);
  return q;
}

void __sigqueue_free(sigqueue* q) {
  // A preallocated entry belongs to its owner, who sends it again; it returns to the cache through
  // sigqueue_free, which clears the flag first.
  if (q->flags & SIGQUEUE_PREALLOC) return;
  atomic_dec(&nr_queued_signals);
  kmem_cache_free(sigqueue_cachep, q);
}

sigqueue* queue_entry(list_head* link) { return list_entry(link, sigqueue, list); }


// Signals count from 1 and the table from 0, so sig 0 must not get here.
u32 handler_of(const task_struct* t, int sig) { return t->sighand->action[sig - 1].sa_handler_; }

// Neither ignored by default nor a stop signal, and left at the default.
bool sig_fatal(const task_struct* t, int sig) {
  return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && handler_of(t, sig) == SIGH_DFL;
}

bool sig_ignored(const task_struct* t, int sig) {
  if (t->ptrace & PT_PTRACED) return false;
  // Kept although ignored now, since the handler may change before the signal is unblocked.
  if (sigismember(&t->blocked, sig)) return false;
  u32 handler = handler_of(t, sig);
  return handler == SIGH_IGN || (handler == SIGH_DFL && sig_kernel_ignore(sig));
}

// A classic signal is pending at most once in a set.
bool legacy_queue(const sigpending* pending, int sig) {
  // Three sends of SIGUSR1 before it is taken leave one entry, while a signal from SIGRTMIN up
  // gets one for each send.
  return sig < SIGRTMIN && sigismember(&pending->signal, sig);
}

bool pending_unblocked(const sigpending* p, const sigset_t* blocked) {
  // Signals 1 to 32 sit in the first word and 33 to 64 in the second.
  return (p->signal.sig[0] & ~blocked->sig[0]) || (p->signal.sig[1] & ~blocked->sig[1]);
}


bool thread_group_empty(const task_struct* p) { return next_thread(p) == p; }

bool locked_with_irqs_off(const task_struct* p) {
  return cpu_irqs_disabled() && spin_is_locked(&p->sighand->siglock);
}

// Clears the pending signals of mask (classic ones only) and drops their entries; 1 when any
// was pending.
int rm_from_queue(u32 mask, sigpending* s) {
  if (!(s->signal.sig[0] & mask)) return 0;
  sigdelsetmask(&s->signal, mask);
  // next is read ahead because the body may free the entry that holds pos.
  for (list_head *pos = s->list.next, *next = pos->next; pos != &s->list; pos = next, next = pos->next) {
    sigqueue* q = queue_entry(pos);
    if (q->info.si_signo < SIGRTMIN && (mask & sigmask(q->info.si_signo))) {
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  return 1;
}

void rm_from_every_queue(u32 mask, task_struct* p) {
  rm_from_queue(mask, &p->signal->shared_pending);
  task_struct* t = p;
  do {
    rm_from_queue(mask, &t->pending);
    t = next_thread(t);
  } while (t != p);
}

void do_notify_parent_cldstop(task_struct* tsk, task_struct* parent);

// Stop and continue signals cancel each other when they are sent.
void handle_stop_signal(int sig, task_struct* p) {
  if (sig_kernel_stop(sig)) {
    // A new stop cancels a continue that is still waiting anywhere in the group.
    rm_from_every_queue(sigmask(SIGCONT), p);
    return;
  }
  if (sig != SIGCONT) return;
  if (p->signal->group_stop_count > 0) {
    // The stop in progress counts as finished before this SIGCONT.
    p->signal->group_stop_count = 0;
    // A traced task reports to its tracer, which is its parent for now; otherwise the leader
    // reports to the real parent.
    if (p->ptrace & PT_PTRACED)
      do_notify_parent_cldstop(p, p->parent);
    else
      do_notify_parent_cldstop(p->group_leader, p->group_leader->real_parent);
  }
  // Stops not yet taken are dropped, or the group would stop again right after being continued.
  rm_from_queue(SIG_KERNEL_STOP_MASK, &p->signal->shared_pending);
  task_struct* t = p;
  do {
    rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
    // Stopped threads are woken even when SIGCONT is blocked, ignored or at its default:
    // continuing does not depend on delivery.
    u32 state = TASK_STOPPED;
    u32 handler = handler_of(t, SIGCONT);
    // A thread that has to run a handler is also roused from an interruptible sleep, with its flag
    // set before the wake-up.
    if (handler != SIGH_DFL && handler != SIGH_IGN && !sigismember(&t->blocked, SIGCONT)) {
      set_tsk_thread_flag(t, TIF_SIGPENDING);
      state |= TASK_INTERRUPTIBLE;
    }
    wake_up_state(t, state);
    t = next_thread(t);
  } while (t != p);
}

// Queues one signal on pending; the caller holds the siglock. Without room for an entry a
// classic signal is marked without information; a real-time one with its own fails.
int send_signal(int sig, siginfo* info, sigpending* signals) {
  // Needs no entry and so cannot fail for want of room; collect_signal makes up a record later.
  if (info == SEND_SIG_FORCED) {
    sigaddset(&signals->signal, sig);
    return 0;
  }
  int ret = 0;
  if (sigqueue* q = __sigqueue_alloc()) {
    // Added at the tail, so that entries of one real-time signal are taken in the order they were
    // sent.
    list_add_tail(&q->list, &signals->list);
    task_struct* me = current;
    if (info == SEND_SIG_NOINFO) {
      q->info.si_signo = sig;
      q->info.si_code = SI_USER;
      q->info.fields.kill.pid = me->pid;
      q->info.fields.kill.uid = me->uid;
    } else if (info == SEND_SIG_PRIV) {
      q->info.si_signo = sig;
      q->info.si_code = SI_KERNEL;
    } else {
      copy_siginfo(&q->info, info);
    }
  } else {
    // A real-time signal from kill, with SI_USER, is marked without an entry; other records would
    // lose their data, so their sender gets -EAGAIN.
    if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) return -EAGAIN;
    // The timer learns that its signal was dropped.
    ret = timer_result(info);
  }
  sigaddset(&signals->signal, sig);
  return ret;
}

// Sends to this one thread, with its siglock held and interrupts off. A signal that is ignored or
// already pending counts as sent, except that a timer gets its own value back.
int specific_send_sig_info(int sig, siginfo* info, task_struct* t) {
  if (!locked_with_irqs_off(t)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  int ret = timer_result(info);
  if (sig_ignored(t, sig)) return ret;
  if (legacy_queue(&t->pending, sig)) return ret;
  ret = send_signal(sig, info, &t->pending);
  // SIGKILL also wakes a stopped thread, which has to run in order to die.
  if (!ret && !sigismember(&t->blocked, sig)) signal_wake_up(t, sig == SIGKILL);
  return ret;
}

// A thread that can take the signal now.
bool wants_signal(int sig, task_struct* p, u32 mask) {
  // A thread that has a signal pending already is passed over unless it is on the processor now.
  return !sigismember(&p->blocked, sig) && !(p->state & mask) && !(p->flags & PF_EXITING) &&
         (task_curr(p) || !signal_pending(p));
}

// Chooses the thread that notices a group signal and wakes it; a fatal signal ends the group.
void __group_complete_signal(int sig, task_struct* p, u32 mask) {
  task_struct* t;
  if (wants_signal(sig, p, mask)) {
    t = p;
  } else if (thread_group_empty(p)) {
    // There is no other thread to ask, so the signal waits in the shared set.
    return;
  } else {
    signal_struct* s = p->signal;
    // The search starts where the last one ended, which spreads group signals over the threads.
    t = s->curr_target ? s->curr_target : (s->curr_target = p);
    if (t->tgid != p->tgid) {
      QV_BUG(kModule, __LINE__);
      return;
    }
    while (!wants_signal(sig, t, mask)) {
      t = next_thread(t);
      if (t == s->curr_target) return;  // every thread refuses it now
    }
    s->curr_target = t;
  }
  // real_blocked is the mask from before a sys_rt_sigtimedwait: a signal blocked there is to be
  // returned by the wait and not to end the group. A traced thread is spared as well, except from
  // SIGKILL.
  if (sig_fatal(p, sig) && !p->signal->group_exit && !sigismember(&t->real_blocked, sig) &&
      (sig == SIGKILL || !(t->ptrace & PT_PTRACED))) {
    // Every fatal signal ends the group here, the core-dumping ones too: a group stop for a
    // core dump would wait for a dump that never comes.
    p->signal->group_exit = 1;
    p->signal->group_exit_code = sig;
    // Calls off a stop in progress, which would hold up threads that now have to exit.
    p->signal->group_stop_count = 0;
    t = p;
    do {
      // SIGKILL goes in as a bare bit, so ending the group cannot fail for lack of memory.
      sigaddset(&t->pending.signal, SIGKILL);
      signal_wake_up(t, 1);
      t = next_thread(t);
    } while (t != p);
    return;
  }
  signal_wake_up(t, sig == SIGKILL);
}

u32 complete_mask(int sig) {
  // States that rule a thread out. A stopped thread may be chosen for SIGKILL, for which
  // signal_wake_up rouses it, but not for another signal.
  return sig == SIGKILL ? TASK_ZOMBIE | TASK_DEAD : TASK_STOPPED | TASK_ZOMBIE | TASK_DEAD;
}

// From a program (no information, or a code of 0 or below) the sender must own the target,
// or continue a task of its session, or hold CAP_KILL.
int check_kill_permission(int sig, siginfo* info, task_struct* t) {
  if (sig < 0 || sig > _NSIG) return -EINVAL;
  // SI_USER is 0, so kill counts as a program's call, as do the negative codes; SI_KERNEL lies
  // above 0 and skips the rules.
  bool from_user = info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
  if (!from_user) return 0;
  task_struct* me = current;
  // Job control: a shell may continue a program of its session even after that program changed its
  // user id.
  if (sig == SIGCONT && me->signal && t->signal && me->signal->session == t->signal->session)
    return 0;
  // The target's effective id does not count, so a user can still signal a set-user-id program
  // started under his own uid.
  if (me->euid == t->suid || me->euid == t->uid || me->uid == t->suid || me->uid == t->uid)
    return 0;
  return capable(CAP_KILL) ? 0 : -EPERM;
}

// Every thread-group leader, init_task first.
template <typename F>
void for_each_process(F f) {
  // The task list is a ring through init_task; the caller holds tasklist_lock so that it does not
  // change during the walk.
  task_struct* p = &init_task;
  do {
    f(p);
    p = next_task(p);
  } while (p != &init_task);
}

// pid chooses the target as kill does: 0 is the caller's process group, -1 every process it may
// signal, -500 process group 500, and 500 the process itself.
int kill_something_info(int sig, siginfo* info, int pid) {
  task_struct* me = current;
  if (pid == 0) return kill_pg_info(sig, info, process_group(me));
  if (pid == -1) {
    int retval = 0, count = 0;
    read_lock(&tasklist_lock);
    for_each_process([&](task_struct* p) {
      // Leaves out init_task, pid 1 and the caller's own group.
      if (p->pid <= 1 || p->tgid == me->tgid) return;
      int err = group_send_sig_info(sig, info, p);
      count++;
      // Refusals are passed over, so a caller that may signal some of the tasks does not see
      // -EPERM for the others.
      if (err != -EPERM) retval = err;
    });
    read_unlock(&tasklist_lock);
    return count ? retval : -ESRCH;
  }
  if (pid < 0) return kill_pg_info(sig, info, -pid);
  return kill_proc_info(sig, info, pid);
}

void fill_user_info(siginfo* info, int sig, s32 code) {
  // Cleared because the record may end up in a program's memory, which must not receive leftovers
  // of the kernel stack.
  memset(info, 0, sizeof *info);
  info->si_signo = sig;
  info->si_code = code;
  // The thread group's id is what programs know as the process id.
  info->fields.kill.pid = current->tgid;
  info->fields.kill.uid = current->uid;
}

long do_tkill(int tgid, int pid, int sig) {
  siginfo info;
  fill_user_info(&info, sig, SI_TKILL);
  read_lock(&tasklist_lock);
  long error = -ESRCH;
  task_struct* p = find_task_by_pid(pid);
  // With a tgid given, a pid that has since been reused in another process gives -ESRCH.
  if (p && (tgid <= 0 || p->tgid == tgid)) {
    error = check_kill_permission(sig, &info, p);
    // Signal 0 ends here, having tested that the thread exists and may be signalled.
    if (!error && sig && p->sighand) {
      spin_lock_irq(&p->sighand->siglock);
      // specific_send_sig_info does not cancel stops and continues, so that happens here under the
      // same lock.
      handle_stop_signal(sig, p);
      error = specific_send_sig_info(sig, &info, p);
      spin_unlock_irq(&p->sighand->siglock);
    }
  }
  read_unlock(&tasklist_lock);
  return error;
}

// The lowest signal of pending not in mask, word 0 first; 0 for none.
int next_signal(const sigpending* pending, const sigset_t* mask) {
  for (int w = 0; w < 2; w++) {
    u32 bits = pending->signal.sig[w] & ~mask->sig[w];
    // The lowest set bit decides: 0x100 in word 0 gives 8 and so signal 9, and bit 0 of word 1
    // gives signal 33.
    if (bits) return w * 32 + __builtin_ctz(bits) + 1;
  }
  return 0;
}

// Takes sig off the queue into info: its first entry, or the bare mark as from a program
// without an identity. The bit stays while another entry of the signal is queued.
bool collect_signal(int sig, sigpending* list, siginfo* info) {
  if (!sigismember(&list->signal, sig)) return false;
  sigqueue* first = nullptr;
  bool still_pending = false;
  for (list_head* pos = list->list.next; pos != &list->list; pos = pos->next) {
    sigqueue* q = queue_entry(pos);
    if (q->info.si_signo != sig) continue;
    if (first) {
      still_pending = true;
      break;
    }
    first = q;
  }
  if (first) {
    list_del_init(&first->list);
    copy_siginfo(info, &first->info);
    // Comes after the copy, since it may free the record; a preallocated entry is merely off the
    // list now and can be queued again.
    __sigqueue_free(first);
    if (!still_pending) sigdelset(&list->signal, sig);
  } else {
    // A forced signal, or one sent when no entry could be had, arrives this way.
    sigdelset(&list->signal, sig);
    memset(info, 0, 3 * sizeof(s32) + 5 * sizeof(u32));
    info->si_signo = sig;
    info->si_code = SI_USER;
  }
  return true;
}

// mask names the signals to leave alone, not the ones wanted. The caller holds the siglock.
int __dequeue_signal(task_struct* tsk, sigpending* pending, sigset_t* mask, siginfo* info) {
  int sig = next_signal(pending, mask);
  if (sig) {
    // The notifier set by block_all_signals can hold back a signal of its mask by returning 0; the
    // signal then stays queued.
    if (tsk->notifier && sigismember(tsk->notifier_mask, sig) && !tsk->notifier(tsk->notifier_data)) {
      clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
      return 0;
    }
    if (!collect_signal(sig, pending, info)) sig = 0;
  }
  recalc_sigpending_tsk(tsk);
  return sig;
}

void remove_kernel_only(sigset_t* set) { sigdelsetmask(set, SIG_KERNEL_ONLY_MASK); }

long do_sigpending(void* set, unsigned long sigsetsize) {
  // A shorter size is accepted and copies just that much; sys_sigpending asks for the first word
  // this way.
  if (sigsetsize > sizeof(sigset_t)) return -EINVAL;
  task_struct* me = current;
  sigset_t pending;
  spin_lock_irq(&me->sighand->siglock);
  sigorsets(&pending, &me->pending.signal, &me->signal->shared_pending.signal);
  spin_unlock_irq(&me->sighand->siglock);
  // A pending signal that is not blocked is left out, as it is about to be delivered.
  sigandsets(&pending, &me->blocked, &pending);
  return copy_to_user(set, &pending, sigsetsize) ? -EFAULT : 0;
}

}  // namespace

// Has to run before the first signal is sent, because __sigqueue_alloc takes from this cache.
void signals_init(void) {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 1, 0, nullptr, nullptr);
  if (!sigqueue_cachep) panic("signals_init(): cannot create sigqueue SLAB cache");
}

// ---- sending ----

void signal_wake_up(task_struct* t, int resume) {
  // Set before the wake-up, so that the thread finds the flag as soon as it runs.
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  u32 mask = TASK_INTERRUPTIBLE;
  if (resume) mask |= TASK_STOPPED;
  // When nothing was woken the thread may be running, and kick_process gets it to notice the flag.
  if (!wake_up_state(t, mask)) kick_process(t);
}

// The caller holds the siglock. The signal goes into the shared set; p is just the first candidate
// to take it.
int __group_send_sig_info(int sig, siginfo* info, task_struct* p) {
  if (!spin_is_locked(&p->sighand->siglock)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  // Comes before the ignore test, because SIGCONT has to continue a stopped group even when it is
  // ignored.
  handle_stop_signal(sig, p);
  int ret = timer_result(info);
  if (sig_ignored(p, sig)) return ret;
  if (legacy_queue(&p->signal->shared_pending, sig)) return ret;
  ret = send_signal(sig, info, &p->signal->shared_pending);
  if (ret) return ret;
  __group_complete_signal(sig, p, complete_mask(sig));
  return 0;
}

// Sends to one thread without a permission check, so a caller acting for a program must check
// first.
int send_sig_info(int sig, siginfo* info, task_struct* p) {
  if (sig < 0 || sig > _NSIG) return -EINVAL;
  // After __exit_sighand a task has neither a handler table nor a siglock; the signal is dropped
  // and the call reports success.
  if (!sig || !p->sighand) return 0;
  u32 flags;
  spin_lock_irqsave(&p->sighand->siglock, flags);
  int ret = specific_send_sig_info(sig, info, p);
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
  return ret;
}
EXPORT_SYMBOL(send_sig_info);

// priv chooses the record: SI_KERNEL with it, SI_USER with the current task's pid and uid without
// it.
int send_sig(int sig, task_struct* p, int priv) {
  return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}
EXPORT_SYMBOL(send_sig);

// For signals a task must not escape. sig has to be from 1 to _NSIG and the task must still have
// its sighand, since neither is tested.
int force_sig_info(int sig, siginfo* info, task_struct* t) {
  u32 flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  k_sigaction* ka = &t->sighand->action[sig - 1];
  // Otherwise specific_send_sig_info would drop an ignored signal or leave a blocked one waiting.
  // The default action replaces even a real handler when the signal was blocked.
  if (sigismember(&t->blocked, sig) || ka->sa_handler_ == SIGH_IGN) {
    ka->sa_handler_ = SIGH_DFL;
    sigdelset(&t->blocked, sig);
    recalc_sigpending_tsk(t);
  }
  int ret = specific_send_sig_info(sig, info, t);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return ret;
}
EXPORT_SYMBOL(force_sig_info);

void force_sig(int sig, task_struct* p) { force_sig_info(sig, SEND_SIG_PRIV, p); }
EXPORT_SYMBOL(force_sig);

// Unlike force_sig_info it keeps a program's own handler when the signal was blocked, and it sends
// the bare bit without an entry.
void force_sig_specific(int sig, task_struct* t) {
  u32 flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  if (handler_of(t, sig) == SIGH_IGN) t->sighand->action[sig - 1].sa_handler_ = SIGH_DFL;
  sigdelset(&t->blocked, sig);
  recalc_sigpending_tsk(t);
  specific_send_sig_info(sig, SEND_SIG_FORCED, t);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// The task must not go away during the call; the callers here hold tasklist_lock for that.
int group_send_sig_info(int sig, siginfo* info, task_struct* p) {
  int ret = check_kill_permission(sig, info, p);
  // Signal 0 returns the result of the permission check alone.
  if (ret || !sig || !p->sighand) return ret;
  u32 flags;
  spin_lock_irqsave(&p->sighand->siglock, flags);
  ret = __group_send_sig_info(sig, info, p);
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
  return ret;
}

int send_group_sig_info(int sig, siginfo* info, task_struct* p) {
  read_lock(&tasklist_lock);
  int ret = group_send_sig_info(sig, info, p);
  read_unlock(&tasklist_lock);
  return ret;
}
EXPORT_SYMBOL(send_group_sig_info);

// The caller holds tasklist_lock. A failure does not end the walk, and the first error is the one
// returned.
int __kill_pg_info(int sig, siginfo* info, int pgrp) {
  if (pgrp <= 0) return -EINVAL;
  bool found = false;
  int retval = 0;
  task_struct* p;
  do_each_task_pid(pgrp, PIDTYPE_PGID, p) {
    found = true;
    int err = group_send_sig_info(sig, info, p);
    if (!retval) retval = err;
  }
  return found ? retval : -ESRCH;
}

int kill_pg_info(int sig, siginfo* info, int pgrp) {
  read_lock(&tasklist_lock);
  int retval = __kill_pg_info(sig, info, pgrp);
  read_unlock(&tasklist_lock);
  return retval;
}
EXPORT_SYMBOL(kill_pg_info);

int kill_sl_info(int sig, siginfo* info, int sess) {
  if (sess <= 0) return -EINVAL;
  int retval = -ESRCH;
  read_lock(&tasklist_lock);
  task_struct* p;
  do_each_task_pid(sess, PIDTYPE_SID, p) {
    if (!p->signal->leader) continue;
    int err = group_send_sig_info(sig, info, p);
    // Starts at -ESRCH and stays 0 once a send has succeeded; until then it holds the latest
    // error.
    if (retval) retval = err;
  }
  read_unlock(&tasklist_lock);
  return retval;
}
EXPORT_SYMBOL(kill_sl_info);

// The lock is held from the lookup to the end of the send, so the task found is not released in
// between.
int kill_proc_info(int sig, siginfo* info, int pid) {
  read_lock(&tasklist_lock);
  task_struct* p = find_task_by_pid(pid);
  int error = p ? group_send_sig_info(sig, info, p) : -ESRCH;
  read_unlock(&tasklist_lock);
  return error;
}
EXPORT_SYMBOL(kill_proc_info);

int kill_proc(int pid, int sig, int priv) {
  return kill_proc_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}
EXPORT_SYMBOL(kill_proc);
int kill_pg(int pgrp, int sig, int priv) {
  return kill_pg_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
}
EXPORT_SYMBOL(kill_pg);
int kill_sl(int sess, int sig, int priv) {
  return kill_sl_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, sess);
}
EXPORT_SYMBOL(kill_sl);

long sys_kill(int pid, int sig) {
  siginfo info;
  // SI_USER makes check_kill_permission treat the signal as a program's and apply its rules.
  fill_user_info(&info, sig, SI_USER);
  return kill_something_info(sig, &info, pid);
}

long sys_tkill(int pid, int sig) {
  if (pid <= 0) return -EINVAL;
  // A tgid of 0 tells do_tkill to skip the comparison of groups.
  return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig) {
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  return do_tkill(tgid, pid, sig);
}

long sys_rt_sigqueueinfo(int pid, int sig, siginfo* uinfo) {
  siginfo info;
  if (copy_from_user(&info, uinfo, sizeof info)) return -EFAULT;
  // Codes of 0 and above are the kernel's own: a program may not claim them.
  if (info.si_code >= 0) return -EPERM;
  // Overwrites the number the program put in, because collect_signal and rm_from_queue find
  // entries by it.
  info.si_signo = sig;
  return kill_proc_info(sig, &info, pid);
}

// ---- preallocated entries ----

sigqueue* sigqueue_alloc(void) {
  sigqueue* q = __sigqueue_alloc();
  // Makes __sigqueue_free leave the entry alone, so its owner can send it repeatedly without new
  // memory.
  if (q) q->flags |= SIGQUEUE_PREALLOC;
  return q;
}
EXPORT_SYMBOL(sigqueue_alloc);

void sigqueue_free(sigqueue* q) {
  if (!(q->flags & SIGQUEUE_PREALLOC)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (!list_empty(&q->list)) {
    // Still queued: its queue's lock is the siglock it was put on.
    u32 flags;
    read_lock(&tasklist_lock);
    spin_lock_irqsave(q->lock, flags);
    list_del_init(&q->list);
    spin_unlock_irqrestore(q->lock, flags);
    read_unlock(&tasklist_lock);
  }
  // With the flag still set, __sigqueue_free would return at once and the entry would stay
  // allocated and counted.
  q->flags &= ~SIGQUEUE_PREALLOC;
  __sigqueue_free(q);
}
EXPORT_SYMBOL(sigqueue_free);

namespace {

// The part both preallocated sends share: 0 queued (or counted as an overrun), 1 ignored,
// -1 when the entry is no timer's.
int queue_prealloc(int sig, sigqueue* q, task_struct* p, sigpending* pending) {
  if (!list_empty(&q->list)) {
    // Still queued from the last expiry: the timer counts it as an overrun.
    if (q->info.si_code != SI_TIMER) return -1;
    // An entry cannot be on a list twice: three expiries before the signal is taken queue it once
    // and add 2 here.
    q->info.fields.timer.overrun++;
    return 0;
  }
  if (sig_ignored(p, sig)) return 1;
  // Remembered so that sigqueue_free can lock the right queue while the entry is still on it.
  q->lock = &p->sighand->siglock;
  list_add_tail(&q->list, &pending->list);
  sigaddset(&pending->signal, sig);
  // Tells the two callers that the entry is newly queued and a thread may need waking; they return
  // it as 0.
  return 2;
}

}  // namespace

int send_sigqueue(int sig, sigqueue* q, task_struct* p) {
  if (!(q->flags & SIGQUEUE_PREALLOC)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  u32 flags;
  read_lock(&tasklist_lock);
  spin_lock_irqsave(&p->sighand->siglock, flags);
  int ret = queue_prealloc(sig, q, p, &p->pending);
  if (ret == 2 && !sigismember(&p->blocked, sig)) signal_wake_up(p, sig == SIGKILL);
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
  read_unlock(&tasklist_lock);
  if (ret < 0) QV_BUG(kModule, __LINE__);
  return ret == 1 ? 1 : 0;
}
EXPORT_SYMBOL(send_sigqueue);

int send_group_sigqueue(int sig, sigqueue* q, task_struct* p) {
  if (!(q->flags & SIGQUEUE_PREALLOC)) {
    QV_BUG(kModule, __LINE__);
    return 0;
  }
  u32 flags;
  read_lock(&tasklist_lock);
  spin_lock_irqsave(&p->sighand->siglock, flags);
  // Before the ignore test in queue_prealloc, for the same reason as in __group_send_sig_info.
  handle_stop_signal(sig, p);
  int ret = queue_prealloc(sig, q, p, &p->signal->shared_pending);
  if (ret == 2) __group_complete_signal(sig, p, complete_mask(sig));
  spin_unlock_irqrestore(&p->sighand->siglock, flags);
  read_unlock(&tasklist_lock);
  if (ret < 0) QV_BUG(kModule, __LINE__);
  return ret == 1 ? 1 : 0;
}
EXPORT_SYMBOL(send_group_sigqueue);

// ---- pending sets and masks ----

int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info) {
  // The thread's own signals go before the group's. The caller holds the siglock, and mask holds
  // the signals to leave.
  int signr = __dequeue_signal(tsk, &tsk->pending, mask, info);
  if (!signr) signr = __dequeue_signal(tsk, &tsk->signal->shared_pending, mask, info);
  recalc_sigpending_tsk(tsk);
  // An interval timer re-arms once its signal is taken.
  if (signr && (info->si_code & 0xFFFF0000) == __SI_TIMER && info->fields.timer.sys_private)
    do_schedule_next_timer(info);
  return signr;
}
EXPORT_SYMBOL(dequeue_signal);

void recalc_sigpending_tsk(task_struct* t) {
  signal_struct* s = t->signal;
  // A group stop in progress counts as pending work, so that a thread without signals of its own
  // still notices it.
  if ((s && s->group_stop_count > 0) || pending_unblocked(&t->pending, &t->blocked) ||
      (s && pending_unblocked(&s->shared_pending, &t->blocked)))
    set_tsk_thread_flag(t, TIF_SIGPENDING);
  else
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
}

void recalc_sigpending(void) { recalc_sigpending_tsk(current); }
EXPORT_SYMBOL(recalc_sigpending);

// set must not be null. Signals a program may not block are not filtered here; sys_rt_sigprocmask
// strips them before its call.
int sigprocmask(int how, sigset_t* set, sigset_t* oldset) {
  task_struct* me = current;
  spin_lock_irq(&me->sighand->siglock);
  sigset_t old = me->blocked;
  int error = 0;
  switch (how) {
    case SIG_BLOCK: sigorsets(&me->blocked, &me->blocked, set); break;
    case SIG_UNBLOCK: signandsets(&me->blocked, &me->blocked, set); break;
    case SIG_SETMASK: me->blocked = *set; break;
    default: error = -EINVAL;
  }
  recalc_sigpending_tsk(me);
  spin_unlock_irq(&me->sighand->siglock);
  // On a bad how, *oldset stays untouched.
  if (!error && oldset) *oldset = old;
  return error;
}
EXPORT_SYMBOL(sigprocmask);

void block_all_signals(int (*notifier)(void* priv), void* priv, sigset_t* mask) {
  task_struct* me = current;
  u32 flags;
  spin_lock_irqsave(&me->sighand->siglock, flags);
  // Kept as a pointer, so the caller's mask has to live until unblock_all_signals.
  me->notifier_mask = mask;
  me->notifier_data = priv;
  me->notifier = notifier;
  spin_unlock_irqrestore(&me->sighand->siglock, flags);
}
EXPORT_SYMBOL(block_all_signals);

void unblock_all_signals(void) {
  task_struct* me = current;
  u32 flags;
  spin_lock_irqsave(&me->sighand->siglock, flags);
  // notifier_mask can stay, since __dequeue_signal looks at it just when a notifier is set.
  me->notifier = nullptr;
  me->notifier_data = nullptr;
  recalc_sigpending_tsk(me);
  spin_unlock_irqrestore(&me->sighand->siglock, flags);
}
EXPORT_SYMBOL(unblock_all_signals);

int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact) {
  // The action of SIGKILL or SIGSTOP may be read but not set.
  if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig))) return -EINVAL;
  task_struct* me = current;
  k_sigaction* k = &me->sighand->action[sig - 1];
  spin_lock_irq(&me->sighand->siglock);
  if (signal_pending(me)) {
    // Nothing but the exit of a program's call takes the signal: try again after it.
    spin_unlock_irq(&me->sighand->siglock);
    return -ERESTARTNOINTR;
  }
  if (oact) *oact = *k;
  if (act) {
    *k = *act;
    // Otherwise SIGKILL and SIGSTOP would be blocked while the handler runs.
    remove_kernel_only(&k->sa_mask);
    if (sig < SIGRTMIN && (k->sa_handler_ == SIGH_IGN || (k->sa_handler_ == SIGH_DFL && sig_kernel_ignore(sig)))) {
      // Ignored from now on: what is pending of it goes, in every thread of the group.
      spin_unlock_irq(&me->sighand->siglock);
      // tasklist_lock has to come before the siglock, hence the release and the second taking; the
      // new action is already in place during the gap.
      read_lock(&tasklist_lock);
      spin_lock_irq(&me->sighand->siglock);
      rm_from_queue(sigmask(sig), &me->signal->shared_pending);
      task_struct* t = me;
      do {
        rm_from_queue(sigmask(sig), &t->pending);
        // The flag may have stood for the signal just removed.
        recalc_sigpending_tsk(t);
        t = next_thread(t);
      } while (t != me);
      spin_unlock_irq(&me->sighand->siglock);
      read_unlock(&tasklist_lock);
      return 0;
    }
  }
  spin_unlock_irq(&me->sighand->siglock);
  return 0;
}

int copy_siginfo_to_user(siginfo* to, const siginfo* from) {
  if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo))) return -EFAULT;
  if (from->si_code < 0) return copy_to_user(to, from, sizeof(siginfo)) ? -EFAULT : 0;
  // The header, then the words the class defines; the rest of the program's record stays.
  siginfo out;
  out.si_signo = from->si_signo;
  out.si_errno = from->si_errno;
  // Drops the class in the upper 16 bits, which is the kernel's own, and keeps the sign of the
  // code.
  out.si_code = (s16)from->si_code;
  u32 words;
  switch (from->si_code & 0xFFFF0000) {
    case __SI_TIMER: words = 3; break;  // tid, overrun, sigval: not the requeue generation
    case __SI_FAULT: words = 1; break;
    case __SI_CHLD: words = 5; break;
    case __SI_RT:
    case __SI_MESGQ: words = 3; break;
    default: words = 2; break;  // kill and poll
  }
  memcpy(&out.fields, &from->fields, words * 4);
  // Sends 12 + 5 * 4 = 32 bytes for a child report and 12 + 2 * 4 = 20 for a kill. The rest of out
  // was not filled and must not reach the program.
  return copy_to_user(to, &out, 3 * sizeof(s32) + words * 4) ? -EFAULT : 0;
}

// ---- parents ----

namespace {

void child_info(siginfo* info, int sig, const task_struct* tsk, s32 code, s32 status) {
  memset(info, 0, sizeof *info);
  info->si_signo = sig;
  info->si_code = code;
  info->fields.chld.pid = tsk->pid;
  info->fields.chld.uid = tsk->uid;
  info->fields.chld.status = status;
  info->fields.chld.utime = tsk->utime;
  info->fields.chld.stime = tsk->stime;
}

void do_notify_parent_cldstop(task_struct* tsk, task_struct* parent) {
  siginfo info;
  child_info(&info, SIGCHLD, tsk, CLD_STOPPED, tsk->exit_code & 0x7F);
  sighand_struct* sighand = parent->sighand;
  u32 flags;
  spin_lock_irqsave(&sighand->siglock, flags);
  const k_sigaction& chld = sighand->action[SIGCHLD - 1];
  // SA_NOCLDSTOP holds back the signal but not the wake-up after it: a parent already waiting
  // still has to look.
  if (chld.sa_handler_ != SIGH_IGN && !(chld.sa_flags & SA_NOCLDSTOP))
    __group_send_sig_info(SIGCHLD, &info, parent);
  __wake_up_parent(tsk, parent);
  spin_unlock_irqrestore(&sighand->siglock, flags);
}

}  // namespace

// The caller holds tasklist_lock. An untraced leader may report when no other thread of its group
// is left, and an untraced thread that is not the leader when the leader is a zombie.
void do_notify_parent(task_struct* tsk, int sig) {
  if (sig == -1 ||
      (tsk->group_leader != tsk && tsk->group_leader->state != TASK_ZOMBIE && !tsk->ptrace) ||
      (tsk->group_leader == tsk && !thread_group_empty(tsk) && !tsk->ptrace)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // exit_code is packed like a wait status: 0x0300 is exit code 3, 0x09 a kill by signal 9, and
  // 0x8B signal 11 with the dump bit 0x80.
  s32 code, status = tsk->exit_code & 0x7F;
  // Tested first, because the stop signal in a stopped task's exit_code would otherwise read as a
  // kill.
  if (tsk->state == TASK_STOPPED) {
    code = (tsk->ptrace & PT_PTRACED) ? CLD_TRAPPED : CLD_STOPPED;
  } else if (tsk->exit_code & 0x80) {
    code = CLD_DUMPED;
  } else if (tsk->exit_code & 0x7F) {
    code = CLD_KILLED;
  } else {
    code = CLD_EXITED;
    status = tsk->exit_code >> 8;
  }
  siginfo info;
  child_info(&info, sig, tsk, code, status);
  // Not real_parent: a traced child reports to its tracer.
  task_struct* parent = tsk->parent;
  sighand_struct* psig = parent->sighand;
  u32 flags;
  spin_lock_irqsave(&psig->siglock, flags);
  const k_sigaction& chld = psig->action[SIGCHLD - 1];
  // A stopped child is left out, as it is still alive and must keep its exit_signal.
  if (sig == SIGCHLD && tsk->state != TASK_STOPPED &&
      (chld.sa_handler_ == SIGH_IGN || (chld.sa_flags & SA_NOCLDWAIT))) {
    // The parent does not want to collect it: the child reaps itself.
    tsk->exit_signal = -1;
    // SA_NOCLDWAIT alone still sends SIGCHLD; ignoring the signal suppresses that too, while the
    // wake-up happens in both cases.
    if (chld.sa_handler_ == SIGH_IGN) sig = 0;
  }
  if (sig > 0 && sig <= _NSIG) __group_send_sig_info(sig, &info, parent);
  __wake_up_parent(tsk, parent);
  spin_unlock_irqrestore(&psig->siglock, flags);
}

void notify_parent(task_struct* tsk, int sig) {
  if (sig == -1) return;
  read_lock(&tasklist_lock);
  do_notify_parent(tsk, sig);
  read_unlock(&tasklist_lock);
}
EXPORT_SYMBOL(notify_parent);

void __wake_up_parent(task_struct* p, task_struct* parent) {
  wake_up_interruptible_sync(&parent->wait_chldexit);
  if (p->tgid == parent->tgid) return;
  // A child of another group may be waited for by any thread of the parent's.
  for (task_struct* t = next_thread(parent); t != parent; t = next_thread(t)) {
    if (t->sighand != parent->sighand) {
      QV_BUG(kModule, __LINE__);
      return;
    }
    wake_up_interruptible_sync(&t->wait_chldexit);
  }
}

// Kills the rest of p's group and leaves p running. The caller holds the siglock, which guards the
// pending sets changed here.
void zap_other_threads(task_struct* p) {
  p->signal->group_stop_count = 0;
  for (task_struct* t = next_thread(p); t != p; t = next_thread(t)) {
    if (t->state & (TASK_ZOMBIE | TASK_DEAD)) continue;
    // The leader keeps its exit_signal, by which the parent is told of the process's end; the
    // other threads reap themselves.
    if (t != p->group_leader) t->exit_signal = -1;
    sigaddset(&t->pending.signal, SIGKILL);
    rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
    signal_wake_up(t, 1);
  }
}

// ---- clean-up ----

void flush_sigqueue(sigpending* queue) {
  sigemptyset(&queue->signal);
  while (!list_empty(&queue->list)) {
    sigqueue* q = queue_entry(queue->list.next);
    // list_del_init makes a preallocated entry, which __sigqueue_free keeps, read as not queued,
    // so that it can be sent again.
    list_del_init(&q->list);
    __sigqueue_free(q);
  }
}

// Throws away the group's shared signals along with t's own, so the other threads lose them too.
void flush_signals(task_struct* t) {
  u32 flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  clear_tsk_thread_flag(t, TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  if (t->signal) flush_sigqueue(&t->signal->shared_pending);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}
EXPORT_SYMBOL(flush_signals);

// The caller holds tasklist_lock for writing.
void __exit_signal(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  sighand_struct* sighand = tsk->sighand;
  if (!sig || !atomic_read(&sig->count)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // Needs no irq variant, since tasklist_lock is taken with interrupts off, as in exit_signal.
  spin_lock(&sighand->siglock);
  bool last = atomic_dec_and_test(&sig->count);
  // group_exit_task waits for the count to fall to notify_count, and this thread's leaving may be
  // what brings it there.
  if (!last && sig->group_exit && atomic_read(&sig->count) == sig->notify_count) {
    wake_up_process(sig->group_exit_task);
    sig->group_exit_task = nullptr;
  }
  // __group_complete_signal starts its search here, so it must not keep a task that is leaving.
  if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
  tsk->signal = nullptr;
  spin_unlock(&sighand->siglock);
  clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
  flush_sigqueue(&tsk->pending);
  // The shared signals, the timers and the structure itself go with the last thread.
  if (!last) return;
  // Both queues are flushed first: a timer's entry still queued would make exit_itimers take
  // tasklist_lock for reading, which this caller holds for writing.
  flush_sigqueue(&sig->shared_pending);
  exit_itimers(sig);
  kmem_cache_free(signal_cachep, sig);
}

void exit_signal(task_struct* tsk) {
  write_lock_irq(&tasklist_lock);
  __exit_signal(tsk);
  write_unlock_irq(&tasklist_lock);
}

// The caller holds tasklist_lock for writing.
void __exit_sighand(task_struct* tsk) {
  sighand_struct* sighand = tsk->sighand;
  // Cleared before the table may be freed; send_sig_info and group_send_sig_info test this pointer
  // before taking the lock inside it.
  tsk->sighand = nullptr;
  if (sighand && atomic_dec_and_test(&sighand->count)) kmem_cache_free(sighand_cachep, sighand);
}

void exit_sighand(task_struct* tsk) {
  write_lock_irq(&tasklist_lock);
  __exit_sighand(tsk);
  write_unlock_irq(&tasklist_lock);
}

void flush_signal_handlers(task_struct* t, int force_default) {
  for (k_sigaction& ka : t->sighand->action) {
    // Without force_default an ignored signal stays ignored, which POSIX asks for across an exec,
    // while handlers fall back to the default.
    if (force_default || ka.sa_handler_ != SIGH_IGN) ka.sa_handler_ = SIGH_DFL;
    ka.sa_flags = 0;
    sigemptyset(&ka.sa_mask);
  }
}

// ---- system calls ----

long do_no_restart_syscall(restart_block*) { return -EINTR; }

// Goes on with an interrupted call through the function left in restart_block; with
// do_no_restart_syscall there it ends as -EINTR.
long sys_restart_syscall(void) {
  restart_block* restart = &current_thread_info()->restart_block;
  return restart->fn(restart);
}

long sys_pause(void) {
  current->state = TASK_INTERRUPTIBLE;
  schedule();
  // The call starts over when no handler ran and ends as -EINTR after one.
  return -ERESTARTNOHAND;
}

unsigned long sys_signal(int sig, __sighandler_t handler) {
  k_sigaction new_sa = {}, old_sa;
  new_sa.sa_handler_ = reinterpret_cast<u32>(handler);
  // The old semantics of signal(): the handler is reset when it is taken, and its signal is not
  // blocked while it runs.
  new_sa.sa_flags = SA_ONESHOT | SA_NOMASK;
  int ret = do_sigaction(sig, &new_sa, &old_sa);
  return ret ? (unsigned long)ret : old_sa.sa_handler_;
}

long sys_sgetmask(void) { return current->blocked.sig[0]; }

long sys_ssetmask(int newmask) {
  task_struct* me = current;
  spin_lock_irq(&me->sighand->siglock);
  long old = me->blocked.sig[0];
  // siginitset also clears the second word, so signals 33 to 64 become unblocked.
  siginitset(&me->blocked, (u32)newmask & ~SIG_KERNEL_ONLY_MASK);
  recalc_sigpending_tsk(me);
  spin_unlock_irq(&me->sighand->siglock);
  return old;
}

long sys_sigpending(old_sigset_t* set) { return do_sigpending(set, sizeof(u32)); }

// Works on signals 1 to 32; even SIG_SETMASK leaves the second word, with 33 to 64, as it was.
long sys_sigprocmask(int how, old_sigset_t* set, old_sigset_t* oset) {
  task_struct* me = current;
  u32 old_set;
  if (set) {
    u32 new_set;
    if (copy_from_user(&new_set, set, sizeof new_set)) return -EFAULT;
    new_set &= ~SIG_KERNEL_ONLY_MASK;
    spin_lock_irq(&me->sighand->siglock);
    old_set = me->blocked.sig[0];
    int error = 0;
    switch (how) {
      case SIG_BLOCK: sigaddsetmask(&me->blocked, new_set); break;
      case SIG_UNBLOCK: sigdelsetmask(&me->blocked, new_set); break;
      case SIG_SETMASK: me->blocked.sig[0] = new_set; break;
      default: error = -EINVAL;
    }
    recalc_sigpending_tsk(me);
    spin_unlock_irq(&me->sighand->siglock);
    if (error) return error;
  } else {
    old_set = me->blocked.sig[0];
  }
  // When this copy fails, the new mask is already in force.
  if (oset && copy_to_user(oset, &old_set, sizeof old_set)) return -EFAULT;
  return 0;
}

long sys_rt_sigaction(int sig, const struct sigaction* act, struct sigaction* oact,
                      size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  static_assert(sizeof(struct sigaction) == sizeof(k_sigaction));
  k_sigaction new_sa, old_sa;
  // User memory is read before do_sigaction and written after it, because such a copy may sleep
  // and do_sigaction holds spinlocks.
  if (act && copy_from_user(&new_sa, act, sizeof new_sa)) return -EFAULT;
  int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
  if (!ret && oact && copy_to_user(oact, &old_sa, sizeof old_sa)) return -EFAULT;
  return ret;
}

long sys_rt_sigprocmask(int how, sigset_t* set, sigset_t* oset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  task_struct* me = current;
  sigset_t old_set;
  if (set) {
    sigset_t new_set;
    if (copy_from_user(&new_set, set, sizeof new_set)) return -EFAULT;
    // Dropped without an error: a request to block SIGKILL succeeds and has no effect on it.
    remove_kernel_only(&new_set);
    int error = sigprocmask(how, &new_set, &old_set);
    if (error) return error;
  } else {
    spin_lock_irq(&me->sighand->siglock);
    old_set = me->blocked;
    spin_unlock_irq(&me->sighand->siglock);
  }
  if (oset && copy_to_user(oset, &old_set, sizeof old_set)) return -EFAULT;
  return 0;
}

long sys_rt_sigpending(sigset_t* set, size_t sigsetsize) { return do_sigpending(set, sigsetsize); }

long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts,
                         size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t these;
  if (copy_from_user(&these, uthese, sizeof these)) return -EFAULT;
  // The mask of the dequeue: everything but the signals waited for.
  remove_kernel_only(&these);
  // next_signal skips what is in the mask, so a wait for SIGUSR1 needs each bit set but that one;
  // SIGKILL and SIGSTOP stay masked and cannot be waited for.
  signotset(&these);
  timespec ts;
  if (uts) {
    if (copy_from_user(&ts, uts, sizeof ts)) return -EFAULT;
    if (ts.tv_nsec >= NSEC_PER_SEC || ts.tv_nsec < 0 || ts.tv_sec < 0) return -EINVAL;
  }
  task_struct* me = current;
  siginfo info;
  long timeout = 0;
  spin_lock_irq(&me->sighand->siglock);
  // A signal that is already pending is returned without sleeping.
  int sig = dequeue_signal(me, &these, &info);
  if (!sig) {
    timeout = MAX_SCHEDULE_TIMEOUT;
    // One jiffy more, because the current one is partly over and the sleep could end early. A zero
    // time stays 0 and makes the call a poll.
    if (uts) timeout = (long)timespec_to_jiffies(&ts) + (ts.tv_sec || ts.tv_nsec ? 1 : 0);
    if (timeout) {
      // The waited-for signals wake the sleep; the mask comes back afterwards.
      me->real_blocked = me->blocked;
      // these is inverted by now, so this takes the waited-for signals out of blocked.
      sigandsets(&me->blocked, &me->blocked, &these);
      recalc_sigpending_tsk(me);
      spin_unlock_irq(&me->sighand->siglock);
      me->state = TASK_INTERRUPTIBLE;
      timeout = schedule_timeout(timeout);
      spin_lock_irq(&me->sighand->siglock);
      sig = dequeue_signal(me, &these, &info);
      me->blocked = me->real_blocked;
      // Emptied along with the end of the wait, or __group_complete_signal would go on sparing the
      // group from these signals.
      siginitset(&me->real_blocked, 0);
      recalc_sigpending_tsk(me);
    }
  }
  spin_unlock_irq(&me->sighand->siglock);
  if (sig) {
    if (uinfo && copy_siginfo_to_user(uinfo, &info)) return -EFAULT;
    return sig;
  }
  // Time left over means that something else broke the sleep; 0 means that the time ran out or
  // that the call was a poll.
  return timeout ? -EINTR : -EAGAIN;
}

}  // namespace tavro
