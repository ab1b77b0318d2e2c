// Exit and wait: a task gives back its address space, files, file-system context and
// namespace, hands its children to a new parent, tells its own parent, and stays a zombie
// until a waiter collects it (or is released at once when nobody will). The final switch of
// a kernel thread ends its OS/2 thread; the host's short-lived tasks of OS/2 callers go the
// same way through QV_exit_current_exit and return to the host instead.
//
// Releasing a task drops its reaping reference; its structure and stack stay until the host
// has dropped the reference of its running thread as well (see ok_fork.cpp).
#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/mmu_context.h"
#include "asm/uaccess.h"
#include "linux/binfmts.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/hardirq.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/percpu.h"
#include "linux/personality.h"
#include "linux/pid.h"
#include "linux/ptrace.h"
#include "linux/resource.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"
#include "linux/timer.h"
#include "linux/notifier.h"
#include "linux/smp.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"
#include "os2/qvthread.h"

namespace tavro {

task_struct* child_reaper = &init_task;

namespace {

constexpr const char* kModule = "ok_exit";
constexpr int kReleaseLiveLine = 69;
constexpr int kReleaseTracedLine = 77;
constexpr int kLeaderDetachedLine = 90;
constexpr int kActiveMmLine = 519;
constexpr int kReparentLine = 547;
constexpr int kChildrenLeftLine = 687;
constexpr int kBackFromExitLine = 819;
constexpr int kNoSighandLine = 846;
constexpr int kUnlockedLine = 849;
constexpr int kCoreCodeLine = 867;
constexpr int kZombieStateLine = 960;
constexpr int kZombiePidLine = 1011;
constexpr int kStoppedPidLine = 1088;
constexpr int kThreadSignalLine = 1155;
constexpr int PTRACE_EVENT_EXIT = 6;
constexpr u32 kWaitOptions = WNOHANG | WUNTRACED | __WNOTHREAD | __WCLONE | __WALL;
// A handler that is neither SIG_DFL nor SIG_IGN: the signal is kept for a task without an
// address space, which has no handler to run.
constexpr u32 kKeepSignal = 2;

bool thread_group_empty(const task_struct* p) {
  return atomic_read(&p->pids[PIDTYPE_TGID].pidptr->count) == 1;
}
bool delay_group_leader(const task_struct* p) { return thread_group_leader(p) && !thread_group_empty(p); }
bool rwlock_held(const rwlock_t* rw) { return rw->lock != RW_LOCK_BIAS; }

module* domain_module(const thread_info* ti) {
  return ti->exec_domain ? ti->exec_domain->module : nullptr;
}

void remove_parent(task_struct* p) { list_del(&p->sibling); }
void add_parent(task_struct* p, task_struct* parent) { list_add_tail(&p->sibling, &parent->children); }

void remove_links(task_struct* p) {
  if (thread_group_leader(p)) list_del(&p->tasks);
  remove_parent(p);
}

void set_links(task_struct* p) {
  if (thread_group_leader(p)) list_add_tail(&p->tasks, &init_task.tasks);
  add_parent(p, p->parent);
}

// A task of the group stopped by a job-control signal (or untraced) makes a stopped job.
bool has_stopped_jobs(int pgrp) {
  task_struct* p;
  do_each_task_pid(pgrp, PIDTYPE_PGID, p) {
    if (p->state != TASK_STOPPED) continue;
    if (!(p->ptrace & PT_PTRACED)) return true;
    int sig = p->exit_code;
    if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) return true;
  }
  return false;
}

// The group of p, other than `other`'s, in the same session, orphaned now and with a stopped
// job: hang up and continue it.
void check_orphaned(task_struct* p, task_struct* other, task_struct* ignored) {
  int pgrp = process_group(p);
  if (pgrp == process_group(other) || p->signal->session != other->signal->session) return;
  if (!will_become_orphaned_pgrp(pgrp, ignored) || !has_stopped_jobs(pgrp)) return;
  kill_pg_info(SIGHUP, reinterpret_cast<siginfo*>(1), pgrp);
  kill_pg_info(SIGCONT, reinterpret_cast<siginfo*>(1), pgrp);
}

void choose_new_parent(task_struct* p, task_struct* reaper) {
  p->real_parent = (p == reaper || reaper->state >= TASK_ZOMBIE) ? child_reaper : reaper;
  if (p->parent == p->real_parent) QV_BUG(kModule, kReparentLine);
}

void notify_if_zombie(task_struct* p) {
  if (p->state == TASK_ZOMBIE && p->exit_signal != -1 && thread_group_empty(p))
    do_notify_parent(p, p->exit_signal);
}

void reparent_thread(task_struct* p, task_struct* father, bool traced) {
  if (p->exit_signal != -1) p->exit_signal = SIGCHLD;
  p->self_exec_id++;
  if (p->pdeath_signal) group_send_sig_info(p->pdeath_signal, nullptr, p);
  if (!traced) {
    p->ptrace = 0;
    remove_parent(p);
    p->parent = p->real_parent;
    add_parent(p, p->parent);
    notify_if_zombie(p);
  } else {
    list_del(&p->ptrace_list);
    INIT_LIST_HEAD(&p->ptrace_list);
    if (p->parent != p->real_parent) list_add(&p->ptrace_list, &p->real_parent->ptrace_children);
  }
  check_orphaned(p, father, nullptr);
}

// The children of an exiting task go to another thread of its group or to child_reaper;
// children it only traced go back to their own parents. tasklist_lock held for writing.
void forget_original_parent(task_struct* father) {
  task_struct* reaper = thread_group_leader(father) ? child_reaper : father->group_leader;
  for (list_head *pos = father->children.next, *next = pos->next; pos != &father->children;
       pos = next, next = pos->next) {
    task_struct* p = list_entry(pos, task_struct, sibling);
    if (father == p->real_parent) {
      choose_new_parent(p, reaper);
      reparent_thread(p, father, false);
    } else {
      if (p->ptrace) __ptrace_unlink(p);
      notify_if_zombie(p);
    }
  }
  for (list_head *pos = father->ptrace_children.next, *next = pos->next; pos != &father->ptrace_children;
       pos = next, next = pos->next) {
    task_struct* p = list_entry(pos, task_struct, ptrace_list);
    choose_new_parent(p, reaper);
    reparent_thread(p, father, true);
  }
}

void exit_notify(task_struct* tsk) {
  if (signal_pending(tsk) && !tsk->signal->group_exit && !thread_group_empty(tsk)) {
    // A group signal this thread would have taken goes to another thread.
    read_lock(&tasklist_lock);
    spin_lock_irq(&tsk->sighand->siglock);
    for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
      if (signal_pending(t) || (t->flags & PF_EXITING)) continue;
      recalc_sigpending_tsk(t);
      if (signal_pending(t)) signal_wake_up(t, 0);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    read_unlock(&tasklist_lock);
  }

  write_lock_irq(&tasklist_lock);
  forget_original_parent(tsk);
  if (!list_empty(&tsk->children)) QV_BUG(kModule, kChildrenLeftLine);

  task_struct* t = tsk->real_parent;
  check_orphaned(tsk, t, tsk);

  if (tsk->exit_signal != SIGCHLD && tsk->exit_signal != -1 &&
      (tsk->parent_exec_id != t->self_exec_id || tsk->self_exec_id != tsk->parent_exec_id) &&
      !capable(CAP_KILL))
    tsk->exit_signal = SIGCHLD;

  if (tsk->exit_signal != -1 && thread_group_empty(tsk))
    do_notify_parent(tsk, tsk->parent == tsk->real_parent ? tsk->exit_signal : SIGCHLD);
  else if (tsk->ptrace)
    do_notify_parent(tsk, SIGCHLD);

  s32 state = (tsk->exit_signal == -1 && !tsk->ptrace) ? TASK_DEAD : TASK_ZOMBIE;
  tsk->state = state;
  tsk->flags |= PF_DEAD;
  write_unlock_irq(&tasklist_lock);
  if (state == TASK_DEAD) release_task(tsk);
}

// What both exits release of the task (the current task).
void release_resources(task_struct* tsk) {
  exit_mm(tsk);
  exit_files(tsk);
  exit_fs(tsk);
  exit_namespace(tsk);
  exit_thread();
}

void put_modules(task_struct* tsk) {
  module_put(domain_module(tsk->thread_info));
  if (tsk->binfmt) module_put(tsk->binfmt->module);
}

void close_files(files_struct* files) {
  for (int j = 0;; j++) {
    int i = j * 32;
    if (i >= files->max_fdset || i >= files->max_fds) break;
    for (u32 set = files->open_fds->fds_bits[j]; set; set >>= 1, i++) {
      if (!(set & 1)) continue;
      file* f = __atomic_exchange_n(&files->fd[i], nullptr, __ATOMIC_SEQ_CST);
      if (f) filp_close(f, files);
    }
  }
}

int eligible_child(pid_t pid, u32 options, task_struct* p) {
  if (pid > 0) {
    if (p->pid != pid) return 0;
  } else if (!pid) {
    if (process_group(p) != process_group(current)) return 0;
  } else if (pid != -1) {
    if (process_group(p) != -pid) return 0;
  }
  // Detached threads are released at exit and never reported.
  if (p->exit_signal == -1 && !p->ptrace) return 0;
  if (((p->exit_signal != SIGCHLD) ^ ((options & __WCLONE) != 0)) && !(options & __WALL)) return 0;
  if (current->tgid != p->tgid && delay_group_leader(p)) return 2;
  return 1;
}

// Collects a zombie: its pid, 0 when another waiter has it, or -EFAULT with the zombie left
// for the next wait. Entered with the read side of tasklist_lock; returns without it unless 0.
int wait_task_zombie(task_struct* p, unsigned int* stat_addr, struct rusage* ru) {
  s32 state = __atomic_exchange_n(&p->state, TASK_DEAD, __ATOMIC_SEQ_CST);
  if (state != TASK_ZOMBIE) {
    if (state != TASK_DEAD) QV_BUG(kModule, kZombieStateLine);
    return 0;
  }
  if (p->exit_signal == -1 && !p->ptrace) return 0;
  read_unlock(&tasklist_lock);

  int retval = ru ? getrusage(p, RUSAGE_BOTH, ru) : 0;
  if (!retval && stat_addr) {
    u32 status = p->signal->group_exit ? (u32)p->signal->group_exit_code : (u32)p->exit_code;
    retval = put_user(status, stat_addr);
  }
  if (retval) {
    p->state = TASK_ZOMBIE;
    return retval;
  }
  retval = p->pid;
  if (p->real_parent != p->parent) {
    // The waiter traced it: the real parent collects it next.
    write_lock_irq(&tasklist_lock);
    if (p->real_parent != p->parent) {
      __ptrace_unlink(p);
      p->state = TASK_ZOMBIE;
      if (p->exit_signal != -1) {
        do_notify_parent(p, p->exit_signal);
        if (p->exit_signal != -1) p = nullptr;
      }
    }
    write_unlock_irq(&tasklist_lock);
  }
  if (p) release_task(p);
  if (!retval) QV_BUG(kModule, kZombiePidLine);
  return retval;
}

// Reports a stop once: its pid or -EFAULT; 0 with the read side of tasklist_lock held again
// when there is nothing to report.
int wait_task_stopped(task_struct* p, bool delayed_group_leader, unsigned int* stat_addr, struct rusage* ru) {
  if (!p->exit_code) return 0;
  if (delayed_group_leader && !(p->ptrace & PT_PTRACED) && p->signal && p->signal->group_stop_count > 0)
    return 0;
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  write_lock_irq(&tasklist_lock);
  s32 exit_code = __atomic_exchange_n(&p->exit_code, 0, __ATOMIC_SEQ_CST);
  if (p->state > TASK_STOPPED) {
    p->exit_code = exit_code;
    exit_code = 0;
  }
  if (!exit_code) {
    write_unlock_irq(&tasklist_lock);
    put_task_struct(p);
    read_lock(&tasklist_lock);
    return 0;
  }
  // To the end of the parent's children: the next wait looks at the others first.
  remove_parent(p);
  add_parent(p, p->parent);
  write_unlock_irq(&tasklist_lock);
  int retval = ru ? getrusage(p, RUSAGE_BOTH, ru) : 0;
  if (!retval && stat_addr) retval = put_user((u32)exit_code << 8 | 0x7F, stat_addr);
  if (!retval) retval = p->pid;
  put_task_struct(p);
  if (!retval) QV_BUG(kModule, kStoppedPidLine);
  return retval;
}

}  // namespace

void exit_namespace(task_struct* tsk) {
  task_lock(tsk);
  namespace_* ns = tsk->namespace_;
  tsk->namespace_ = nullptr;
  task_unlock(tsk);
  if (ns) put_namespace(ns);
}

task_struct* next_thread(const task_struct* p) {
  if (!p->sighand) {
    QV_BUG(kModule, kNoSighandLine);
    return const_cast<task_struct*>(p);
  }
  if (!spin_is_locked(&p->sighand->siglock) && !rwlock_held(&tasklist_lock))
    QV_BUG(kModule, kUnlockedLine);
  const pid_link* link = &p->pids[PIDTYPE_TGID];
  list_head* head = &link->pidptr->task_list;
  list_head* tmp = link->pid_chain.next;
  if (tmp == head) tmp = head->next;
  return pid_task(tmp, PIDTYPE_TGID);
}
EXPORT_SYMBOL(next_thread);

// ---- releasing ----

void __unhash_process(task_struct* p) {
  nr_threads--;
  detach_pid(p, PIDTYPE_PID);
  detach_pid(p, PIDTYPE_TGID);
  if (thread_group_leader(p)) {
    detach_pid(p, PIDTYPE_PGID);
    detach_pid(p, PIDTYPE_SID);
    if (p->pid) __get_cpu_var(process_counts)--;
  }
  remove_links(p);
}

void unhash_process(task_struct* p) {
  spin_lock(&p->proc_lock);
  write_lock_irq(&tasklist_lock);
  __unhash_process(p);
  write_unlock_irq(&tasklist_lock);
  spin_unlock(&p->proc_lock);
}

void release_task(task_struct* p) {
  while (p) {
    if (p->state < TASK_ZOMBIE) {
      QV_BUG(kModule, kReleaseLiveLine);
      return;
    }
    atomic_dec(&p->user->processes);
    spin_lock(&p->proc_lock);
    write_lock_irq(&tasklist_lock);
    if (p->ptrace) __ptrace_unlink(p);
    if (!list_empty(&p->ptrace_list) || !list_empty(&p->ptrace_children)) {
      write_unlock_irq(&tasklist_lock);
      spin_unlock(&p->proc_lock);
      QV_BUG(kModule, kReleaseTracedLine);
      return;
    }
    __exit_signal(p);
    __exit_sighand(p);
    __unhash_process(p);

    // The last thread of a zombie leader lets its parent collect the group.
    task_struct* next = nullptr;
    task_struct* leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->state == TASK_ZOMBIE) {
      if (leader->exit_signal == -1) QV_BUG(kModule, kLeaderDetachedLine);
      do_notify_parent(leader, leader->exit_signal);
      if (leader->exit_signal == -1) next = leader;
    }

    task_struct* parent = p->parent;
    parent->cutime += p->utime + p->cutime;
    parent->cstime += p->stime + p->cstime;
    parent->cmin_flt += p->min_flt + p->cmin_flt;
    parent->cmaj_flt += p->maj_flt + p->cmaj_flt;
    parent->cnvcsw += p->nvcsw + p->cnvcsw;
    parent->cnivcsw += p->nivcsw + p->cnivcsw;
    sched_exit(p);
    write_unlock_irq(&tasklist_lock);
    spin_unlock(&p->proc_lock);
    release_thread(p);
    put_task_struct(p);
    p = next;
  }
}

void exit_mm(task_struct* tsk) {
  mm_struct* mm = tsk->mm;
  mm_release(tsk, mm);
  if (!mm) return;
  down_read(&mm->mmap_sem);
  if (mm->core_waiters) {
    up_read(&mm->mmap_sem);
    down_write(&mm->mmap_sem);
    if (!--mm->core_waiters) complete(mm->core_startup_done);
    up_write(&mm->mmap_sem);
    wait_for_completion(&mm->core_done);
    down_read(&mm->mmap_sem);
  }
  if (mm != tsk->active_mm) {
    up_read(&mm->mmap_sem);
    QV_BUG(kModule, kActiveMmLine);
    return;
  }
  atomic_inc(&mm->mm_count);
  task_lock(tsk);
  tsk->mm = nullptr;
  up_read(&mm->mmap_sem);
  enter_lazy_tlb(mm, current);
  task_unlock(tsk);
  mmput(mm);
}
EXPORT_SYMBOL(exit_mm);

files_struct* get_files_struct(task_struct* task) {
  task_lock(task);
  files_struct* files = task->files;
  if (files) atomic_inc(&files->count);
  task_unlock(task);
  return files;
}

void put_files_struct(files_struct* files) {
  if (!atomic_dec_and_test(&files->count)) return;
  close_files(files);
  if (files->fd != files->fd_array) free_fd_array(files->fd, files->max_fds);
  if (files->max_fdset > QV_FD_SETSIZE) {
    free_fdset(files->open_fds, files->max_fdset);
    free_fdset(files->close_on_exec, files->max_fdset);
  }
  kmem_cache_free(files_cachep, files);
}
EXPORT_SYMBOL(put_files_struct);

void exit_files(task_struct* tsk) {
  task_lock(tsk);
  files_struct* files = tsk->files;
  tsk->files = nullptr;
  task_unlock(tsk);
  if (files) put_files_struct(files);
}

void put_fs_struct(fs_struct* fs) {
  if (!atomic_dec_and_test(&fs->count)) return;
  dput(fs->root);
  mntput(fs->rootmnt);
  dput(fs->pwd);
  mntput(fs->pwdmnt);
  if (fs->altroot) {
    dput(fs->altroot);
    mntput(fs->altrootmnt);
  }
  kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct* tsk) {
  task_lock(tsk);
  fs_struct* fs = tsk->fs;
  tsk->fs = nullptr;
  task_unlock(tsk);
  if (fs) put_fs_struct(fs);
}
EXPORT_SYMBOL(exit_fs);

// ---- exit ----

void do_exit(long code) {
  task_struct* tsk = current;
  if (in_interrupt()) panic("Aiee, killing interrupt handler!");
  if (!tsk->pid) panic("Attempted to kill the idle task!");
  if (tsk->pid == 1) panic("Attempted to kill init!");
  if (tsk->io_context) exit_io_context();
  tsk->flags |= PF_EXITING;
  del_timer_sync(&tsk->real_timer);
  if (preempt_count())
    printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
  if ((tsk->ptrace & PT_PTRACED) && (tsk->ptrace & PT_TRACE_EXIT)) {
    tsk->ptrace_message = (u32)code;
    ptrace_notify(PTRACE_EVENT_EXIT << 8 | SIGTRAP);
  }
  release_resources(tsk);
  if (tsk->signal->leader) disassociate_ctty(1);
  put_modules(tsk);
  tsk->exit_code = (s32)code;
  exit_notify(tsk);
  QV_set_task_regular_exit(tsk);
  schedule();
  // The switch away from a dead task does not come back. Spinning would keep the processor
  // from every other OS/2 thread: the thread parks instead.
  QV_BUG(kModule, kBackFromExitLine);
  QV_park_dead_thread();
}

namespace {

// The end of a task whose thread goes on: the host's tasks of OS/2 callers, and the tasks of
// OS/2 programs that exit through the door.
void exit_keeping_thread(task_struct* tsk, long code) {
  if (tsk->io_context) exit_io_context();
  tsk->flags |= PF_EXITING;
  del_timer_sync(&tsk->real_timer);
  release_resources(tsk);
  // A program that led a session hangs its terminal up as any leader's exit does.
  if (tsk->signal->leader) disassociate_ctty(1);
  put_modules(tsk);
  tsk->exit_code = (s32)code;
  exit_notify(tsk);
  // Returns at once for a task that is a zombie or dead.
  schedule();
}

// An OS/2 program's thread inside a request cannot be ended without leaving the request and
// the program broken: its task ends as the host's tasks do, a zombie with the exit code for
// its parent (or released at once when nobody waits for it), and the call returns 0 to the
// program, which goes on. Kernel threads end as do_exit ends them.
bool exit_door_caller(long code) {
  task_struct* tsk = current;
  if (!QV_door_caller_exits()) return false;
  if (!tsk->pid) panic("Attempted to kill the idle task!");
  if (tsk->pid == 1) panic("Attempted to kill init!");
  exit_keeping_thread(tsk, code);
  // Nothing of the task runs any more: the gate's exit finds no work on the way back.
  thread_info* ti = current_thread_info();
  for (u32 bit = 0; bit < 16; bit++) clear_ti_thread_flag(ti, bit);
  return true;
}

}  // namespace

void QV_exit_current_exit(task_struct* tsk) { exit_keeping_thread(tsk, 0); }

int QV_exit_door_caller(long code) { return exit_door_caller(code) ? 1 : 0; }

void complete_and_exit(completion* comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}
EXPORT_SYMBOL(complete_and_exit);

namespace {

// The code the group exits with: a group already exiting has one; otherwise this task starts
// the group's exit and tells the other threads.
int group_exit_code(int exit_code) {
  if (exit_code & 0x80) {
    QV_BUG(kModule, kCoreCodeLine);
    exit_code &= ~0x80;
  }
  task_struct* me = current;
  signal_struct* sig = me->signal;
  if (sig->group_exit) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(me)) {
    read_lock(&tasklist_lock);
    spin_lock_irq(&me->sighand->siglock);
    if (sig->group_exit) {
      exit_code = sig->group_exit_code;
    } else {
      sig->group_exit = 1;
      sig->group_exit_code = exit_code;
      zap_other_threads(me);
    }
    spin_unlock_irq(&me->sighand->siglock);
    read_unlock(&tasklist_lock);
  }
  return exit_code;
}

}  // namespace

void do_group_exit(int exit_code) { do_exit(group_exit_code(exit_code)); }

long sys_exit(int error_code) {
  long code = (long)(error_code & 0xFF) << 8;
  if (exit_door_caller(code)) return 0;
  do_exit(code);
}

long sys_exit_group(int error_code) {
  int code = group_exit_code((error_code & 0xFF) << 8);
  if (exit_door_caller(code)) return 0;
  do_exit(code);
}

// ---- wait ----

long sys_wait4(pid_t pid, unsigned int* stat_addr, int options, struct rusage* ru) {
  u32 opts = (u32)options;
  if (opts & ~kWaitOptions) return -EINVAL;
  task_struct* me = current;
  DECLARE_WAITQUEUE(wait, me);
  add_wait_queue(&me->wait_chldexit, &wait);
  long retval;
  for (;;) {
    bool found = false;
    set_current_state(TASK_INTERRUPTIBLE);
    read_lock(&tasklist_lock);
    task_struct* tsk = me;
    do {
      list_head* pos;
      list_for_each(pos, &tsk->children) {
        task_struct* p = list_entry(pos, task_struct, sibling);
        int ret = eligible_child(pid, opts, p);
        if (!ret) continue;
        found = true;
        if (p->state == TASK_STOPPED) {
          if (!(opts & WUNTRACED) && !(p->ptrace & PT_PTRACED)) continue;
          retval = wait_task_stopped(p, ret == 2, stat_addr, ru);
          if (retval) goto end;
        } else if (p->state == TASK_ZOMBIE) {
          if (ret == 2) continue;
          retval = wait_task_zombie(p, stat_addr, ru);
          if (retval) goto end;
        }
      }
      if (!found) {
        list_for_each(pos, &tsk->ptrace_children) {
          task_struct* p = list_entry(pos, task_struct, ptrace_list);
          if (!eligible_child(pid, opts, p)) continue;
          found = true;
          break;
        }
      }
      if (opts & __WNOTHREAD) break;
      tsk = next_thread(tsk);
      if (tsk->signal != me->signal) QV_BUG(kModule, kThreadSignalLine);
    } while (tsk != me);
    read_unlock(&tasklist_lock);
    if (!found) {
      retval = -ECHILD;
      break;
    }
    retval = 0;
    if (opts & WNOHANG) break;
    retval = -ERESTARTSYS;
    if (signal_pending(me)) break;
    schedule();
  }
end:
  me->state = TASK_RUNNING;
  remove_wait_queue(&me->wait_chldexit, &wait);
  return retval;
}

long sys_waitpid(pid_t pid, unsigned int* stat_addr, int options) {
  return sys_wait4(pid, stat_addr, options, nullptr);
}

// ---- process groups ----

int will_become_orphaned_pgrp(int pgrp, task_struct* ignored_task) {
  task_struct* p;
  do_each_task_pid(pgrp, PIDTYPE_PGID, p) {
    if (p == ignored_task || p->state >= TASK_ZOMBIE || p->real_parent->pid == 1) continue;
    if (process_group(p->real_parent) != pgrp && p->real_parent->signal->session == p->signal->session)
      return 0;
  }
  return 1;
}

int is_orphaned_pgrp(int pgrp) {
  read_lock(&tasklist_lock);
  int retval = will_become_orphaned_pgrp(pgrp, nullptr);
  read_unlock(&tasklist_lock);
  return retval;
}

int session_of_pgrp(int pgrp) {
  int sid = -1;
  read_lock(&tasklist_lock);
  task_struct* p;
  do_each_task_pid(pgrp, PIDTYPE_PGID, p) {
    if (p->signal->session > 0) {
      sid = p->signal->session;
      break;
    }
  }
  if (sid == -1) {
    p = find_task_by_pid(pgrp);
    if (p) sid = p->signal->session;
  }
  read_unlock(&tasklist_lock);
  return sid;
}

// ---- kernel threads ----

void __set_special_pids(int session, int pgrp) {
  task_struct* curr = current;
  if (curr->signal->session != session) {
    detach_pid(curr, PIDTYPE_SID);
    curr->signal->session = session;
    attach_pid(curr, PIDTYPE_SID, session);
  }
  if (process_group(curr) != pgrp) {
    detach_pid(curr, PIDTYPE_PGID);
    curr->signal->pgrp = pgrp;
    attach_pid(curr, PIDTYPE_PGID, pgrp);
  }
}

void set_special_pids(int session, int pgrp) {
  write_lock_irq(&tasklist_lock);
  __set_special_pids(session, pgrp);
  write_unlock_irq(&tasklist_lock);
}

void reparent_to_init(void) {
  task_struct* me = current;
  write_lock_irq(&tasklist_lock);
  if (me->ptrace) __ptrace_unlink(me);
  remove_links(me);
  me->parent = me->real_parent = child_reaper;
  set_links(me);
  me->exit_signal = SIGCHLD;
  if (me->policy == SCHED_NORMAL && task_nice(me) < 0) set_user_nice(me, 0);
  cap_task_reparent_to_init(me);
  me->rlim[RLIMIT_CPU] = init_task.rlim[RLIMIT_CPU];
  atomic_inc(&root_user.__count);
  switch_uid(&root_user);
  write_unlock_irq(&tasklist_lock);
}

void daemonize(const char* name, ...) {
  task_struct* me = current;
  va_list args;
  va_start(args, name);
  vsnprintf(me->comm, sizeof me->comm, name, args);
  va_end(args);
  exit_mm(me);
  set_special_pids(1, 1);
  me->signal->tty = nullptr;
  sigset_t blocked;
  sigfillset(&blocked);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  flush_signals(me);
  exit_fs(me);
  me->fs = init_task.fs;
  atomic_inc(&me->fs->count);
  exit_files(me);
  me->files = init_task.files;
  atomic_inc(&me->files->count);
  reparent_to_init();
}
EXPORT_SYMBOL(daemonize);

int allow_signal(int sig) {
  if (sig < 1 || sig > 64) return -EINVAL;
  task_struct* me = current;
  spin_lock_irq(&me->sighand->siglock);
  sigdelset(&me->blocked, sig);
  // A kernel thread: no address space of its own, or the lent init_mm.
  if (!me->mm || me->mm == &init_mm) me->sighand->action[sig - 1].sa_handler_ = kKeepSignal;
  recalc_sigpending();
  spin_unlock_irq(&me->sighand->siglock);
  return 0;
}
EXPORT_SYMBOL(allow_signal);

int disallow_signal(int sig) {
  if (sig < 1 || sig > 64) return -EINVAL;
  task_struct* me = current;
  spin_lock_irq(&me->sighand->siglock);
  sigaddset(&me->blocked, sig);
  recalc_sigpending();
  spin_unlock_irq(&me->sighand->siglock);
  return 0;
}
EXPORT_SYMBOL(disallow_signal);

}  // namespace tavro
