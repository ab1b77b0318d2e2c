// Process tracing, the kernel side: the tracer link, attach and detach, another task's memory,
// the generic requests and the event stop. Row 26 stays a stub, so kernel code alone calls
// these; no page of a task's memory can be pinned here, so memory requests move nothing.
#include "linux/ptrace.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/qv_host_services.h"
#include "os2/qvcurrent.h"

namespace tavro {

namespace {

// Lets one task take control of another by becoming its parent for the length of the trace.
// Attaching marks the task under task_lock, moves it below the tracer under tasklist_lock and then
// forces a SIGSTOP on it; detaching moves it back to its real parent and wakes it. In between,
// ptrace_check_attach tells whether the caller is the tracer and the child has stopped, so it
// belongs before a request. Memory requests pass through a small kernel buffer to
// access_process_vm, which works page by page.
constexpr const char* kModule = "lk_ptrace";
// Size of the buffer on the kernel stack; a transfer of 300 bytes goes as 128, 128 and 44 when the
// pieces move whole.
constexpr int kChunk = 128;

bool leads_its_group(const task_struct* p) { return p->pid == p->tgid; }

// Out of the parent's children (and a leader out of the task list), under `parent`, back in.
void move_under(task_struct* child, task_struct* parent) {
  list_del(&child->sibling);
  // A thread other than the leader is not on init_task's list, so its tasks link must be left
  // alone.
  if (leads_its_group(child)) list_del(&child->tasks);
  child->parent = parent;
  if (leads_its_group(child)) list_add_tail(&child->tasks, &init_task.tasks);
  list_add(&child->sibling, &parent->children);
}

// Owner and group ids of the caller match every id of the task.
bool same_ids(const task_struct* me, const task_struct* t) {
  // One differing id is enough: a task with euid 0 and a caller with uid 500 do not match, and
  // ptrace_attach then asks for CAP_SYS_PTRACE.
  return me->uid == t->euid && me->uid == t->suid && me->uid == t->uid && me->gid == t->egid &&
         me->gid == t->sgid && me->gid == t->gid;
}

int ptrace_setoptions(task_struct* child, long data) {
  // The old bits go first, so a request replaces the earlier choice instead of adding to it.
  child->ptrace &= ~PT_TRACE_MASK;
  static const struct {
    u32 option, flag;
  } options[] = {
      {PTRACE_O_TRACESYSGOOD, PT_TRACESYSGOOD}, {PTRACE_O_TRACEFORK, PT_TRACE_FORK},
      {PTRACE_O_TRACEVFORK, PT_TRACE_VFORK},    {PTRACE_O_TRACECLONE, PT_TRACE_CLONE},
      {PTRACE_O_TRACEEXEC, PT_TRACE_EXEC},      {PTRACE_O_TRACEVFORKDONE, PT_TRACE_VFORK_DONE},
      {PTRACE_O_TRACEEXIT, PT_TRACE_EXIT},
  };
  for (const auto& o : options)
    if ((u32)data & o.option) child->ptrace |= o.flag;
  // The valid bits apply even when others are refused.
  return ((u32)data & ~PTRACE_O_MASK) ? -EINVAL : 0;
}

}  // namespace

void __ptrace_link(task_struct* child, task_struct* new_parent) {
  if (!list_empty(&child->ptrace_list)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  // The tracer is the parent already: ptrace_list stays empty, which __ptrace_unlink reads as
  // nothing to move back.
  if (child->parent == new_parent) return;
  // Must come before move_under, while child->parent still names the old parent.
  list_add(&child->ptrace_list, &child->parent->ptrace_children);
  move_under(child, new_parent);
}

void __ptrace_unlink(task_struct* child) {
  if (!child->ptrace) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  child->ptrace = 0;
  if (list_empty(&child->ptrace_list)) return;
  // Left initialised and not just unlinked, because __ptrace_link takes a non-empty ptrace_list
  // for a child that is still traced.
  list_del_init(&child->ptrace_list);
  move_under(child, child->real_parent);
}

// Returns 0 when the caller is the tracer and the child is stopped; with kill set the child may be
// in another state. An untraced child, another's child and a running one give -ESRCH alike.
int ptrace_check_attach(task_struct* child, int kill) {
  int ret = -ESRCH;
  read_lock(&tasklist_lock);
  if ((child->ptrace & PT_PTRACED) && child->parent == current)
    ret = kill || child->state == TASK_STOPPED ? 0 : -ESRCH;
  read_unlock(&tasklist_lock);
  // Done after the lock is dropped, since it may have to wait for the child to leave the
  // processor.
  if (!ret && !kill) wait_task_inactive(child);
  return ret;
}

int ptrace_attach(task_struct* task) {
  task_struct* me = current;
  // Makes the test and the setting of PT_PTRACED one step, so two tracers cannot both pass.
  task_lock(task);
  // The task of an OS/2 caller lives on a stack the host hands to the next request: traced,
  // it would end as a zombie whose stack is already another's.
  bool refused = task->pid <= 1 || task == me || !task->mm || QV_is_os2_caller(task) ||
                 (!same_ids(me, task) && !capable(CAP_SYS_PTRACE)) ||
                 (!(task->mm->dumpable & 1) && !capable(CAP_SYS_PTRACE)) ||
                 (task->ptrace & PT_PTRACED) || cap_ptrace(me, task);
  if (refused) {
    task_unlock(task);
    return -EPERM;
  }
  task->ptrace |= PT_PTRACED;
  if (capable(CAP_SYS_PTRACE)) task->ptrace |= PT_PTRACE_CAP;
  task_unlock(task);
  write_lock_irq(&tasklist_lock);
  __ptrace_link(task, me);
  write_unlock_irq(&tasklist_lock);
  // Sent after the link, so that the stop is reported to the tracer as the parent.
  force_sig_specific(SIGSTOP, task);
  return 0;
}

int ptrace_detach(task_struct* child, unsigned int data) {
  // The unsigned compare refuses negative numbers too.
  if (data > (unsigned int)_NSIG) return -EIO;
  ptrace_disable(child);
  child->exit_code = (s32)data;
  write_lock_irq(&tasklist_lock);
  __ptrace_unlink(child);
  // Woken after the unlink, so the child does not run on while still below the tracer.
  if (child->state != TASK_ZOMBIE) wake_up_process(child);
  write_unlock_irq(&tasklist_lock);
  return 0;
}

int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write) {
  task_lock(tsk);
  mm_struct* mm = tsk->mm;
  // The extra user keeps the address space alive once task_lock is dropped, even if the task
  // exits; mmput gives it back.
  if (mm) atomic_inc(&mm->mm_users);
  task_unlock(tsk);
  if (!mm) return 0;
  char* at = static_cast<char*>(buf);
  down_read(&mm->mmap_sem);
  while (len > 0) {
    page* pg = nullptr;
    vm_area_struct* vma = nullptr;
    if (get_user_pages(tsk, mm, addr, 1, write, 1, &pg, &vma) <= 0) break;
    // A piece ends at the page border: with 4096-byte pages, addr 0x1FF0 and len 32 give offset
    // 4080 and 16 bytes, and the next round takes the other 16 at 0x2000.
    int offset = (int)(addr & (PAGE_SIZE - 1));
    int bytes = min_t<int>(len, (int)PAGE_SIZE - offset);
    char* maddr = static_cast<char*>(page_address(pg));
    if (write) {
      memcpy(maddr + offset, at, bytes);
      set_page_dirty_lock(pg);
    } else {
      memcpy(at, maddr + offset, bytes);
    }
    page_cache_release(pg);
    len -= bytes;
    at += bytes;
    addr += bytes;
  }
  up_read(&mm->mmap_sem);
  mmput(mm);
  return (int)(at - static_cast<char*>(buf));
}

// Once something has moved, a failing access gives the count so far, so -EIO means that the first
// piece failed. A bad user buffer gives -EFAULT whatever was moved before.
int ptrace_readdata(task_struct* tsk, unsigned long src, char* dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[kChunk];
    int this_len = min_t<int>(len, kChunk);
    int moved = access_process_vm(tsk, src, buf, this_len, 0);
    if (!moved) return copied ? copied : -EIO;
    if (copy_to_user(dst, buf, moved)) return -EFAULT;
    copied += moved;
    src += moved;
    dst += moved;
    len -= moved;
  }
  return copied;
}

// The mirror of ptrace_readdata; after -EFAULT the earlier pieces are already in the task's
// memory.
int ptrace_writedata(task_struct* tsk, char* src, unsigned long dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[kChunk];
    int this_len = min_t<int>(len, kChunk);
    if (copy_from_user(buf, src, this_len)) return -EFAULT;
    int moved = access_process_vm(tsk, dst, buf, this_len, 1);
    if (!moved) return copied ? copied : -EIO;
    copied += moved;
    src += moved;
    dst += moved;
    len -= moved;
  }
  return copied;
}

int ptrace_request(task_struct* child, long request, long, long data) {
  void* to = reinterpret_cast<void*>(data);
  switch (request) {
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
      return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
      if (!access_ok(VERIFY_WRITE, to, sizeof(u32))) return -EFAULT;
      return copy_to_user(to, &child->ptrace_message, sizeof(u32)) ? -EFAULT : 0;
    case PTRACE_GETSIGINFO:
      if (!child->last_siginfo) return -EINVAL;
      return copy_siginfo_to_user(static_cast<siginfo*>(to), child->last_siginfo);
    case PTRACE_SETSIGINFO:
      if (!child->last_siginfo) return -EINVAL;
      return copy_from_user(child->last_siginfo, to, sizeof(siginfo)) ? -EFAULT : 0;
    default:
      return -EIO;
  }
}

void ptrace_notify(int exit_code) {
  task_struct* me = current;
  if (!(me->ptrace & PT_PTRACED)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  me->exit_code = exit_code;
  // Set before the notice: do_notify_parent looks at the state and, with PT_PTRACED, reports
  // CLD_TRAPPED.
  set_current_state(TASK_STOPPED);
  notify_parent(me, SIGCHLD);
  schedule();
  // Signals sent while stopped may have set TIF_SIGPENDING.
  spin_lock_irq(&me->sighand->siglock);
  recalc_sigpending_tsk(me);
  spin_unlock_irq(&me->sighand->siglock);
}
EXPORT_SYMBOL(ptrace_notify);

}  // namespace tavro
