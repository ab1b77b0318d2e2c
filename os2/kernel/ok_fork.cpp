// Fork: the caches of the task structure and its companions, the life of an address space, and
// the making of tasks for fork, vfork, clone, kernel threads and the host's OS/2 callers.
//
// Who frees a task. A task starts with usage 2: one reference is its reaping's (release_task
// drops it), the other its running thread's (the host drops it once the thread has left the
// stack: when the ended thread's record leaves the exit list, or in QV_leave_current for an
// OS/2 caller's task). Each pid record a task holds in a hash holds one more. The last drop
// frees the task through __put_task_struct and free_task, each part the way it was made: a
// stack of dup_task_struct with kfree and the structure to its cache, unless the host made
// them (a pool stack, or the structure of an OS/2 caller), which then takes them back.
#include "asm/errno.h"
#include "asm/mmu_context.h"
#include "asm/pgtable.h"
#include "asm/resource.h"
#include "asm/uaccess.h"
#include "linux/binfmts.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/namespace.h"
#include "linux/percpu.h"
#include "linux/personality.h"
#include "linux/pid.h"
#include "linux/ptrace.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"
#include "os2/qvvars.h"

namespace tavro {

// Every record here is packed with its words at aligned places: the addresses of list and
// tree links taken below are of aligned words.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

rwlock_t tasklist_lock = RW_LOCK_UNLOCKED;
EXPORT_SYMBOL(tasklist_lock);
int nr_threads;
int max_threads;
u32 total_forks;
DEFINE_PER_CPU(unsigned long, process_counts);
spinlock_t mmlist_lock = SPIN_LOCK_UNLOCKED;
int mmlist_nr;

kmem_cache_t* task_struct_cachep;
kmem_cache_t* sighand_cachep;
kmem_cache_t* signal_cachep;
kmem_cache_t* files_cachep;
kmem_cache_t* fs_cachep;
kmem_cache_t* vm_area_cachep;
kmem_cache_t* mm_cachep;

namespace {

constexpr const char* kModule = "ok_fork";
constexpr int kNotDeadLine = 95;
constexpr int kStillUsedLine = 96;
constexpr int kCurrentLine = 97;
constexpr int kInitMmLine = 448;
constexpr int kNoFilesLine = 810;
constexpr size_t kTaskAlign = 16;
constexpr u32 kTimerMagic = 0x4B87AD6E;
constexpr u32 kUnmappedBase = 0x40000000;
constexpr u32 kMinThreads = 20;
constexpr int FUTEX_WAKE = 1;
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;

module* domain_module(const thread_info* ti) {
  return ti->exec_domain ? ti->exec_domain->module : nullptr;
}

// ---- the companions of a task ----

int copy_fs(task_struct* parent, u32 clone_flags, task_struct* tsk) {
  if (clone_flags & CLONE_FS) {
    atomic_inc(&parent->fs->count);
    tsk->fs = parent->fs;
    return 0;
  }
  tsk->fs = copy_fs_struct(parent->fs);
  return tsk->fs ? 0 : -ENOMEM;
}

int copy_sighand(task_struct* parent, u32 clone_flags, task_struct* tsk) {
  if (clone_flags & (CLONE_SIGHAND | CLONE_THREAD)) {
    atomic_inc(&parent->sighand->count);
    tsk->sighand = parent->sighand;
    return 0;
  }
  auto* sig = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
  tsk->sighand = sig;
  if (!sig) return -ENOMEM;
  spin_lock_init(&sig->siglock);
  atomic_set(&sig->count, 1);
  memcpy(sig->action, parent->sighand->action, sizeof sig->action);
  return 0;
}

int copy_signal(task_struct* parent, u32 clone_flags, task_struct* tsk) {
  if (clone_flags & CLONE_THREAD) {
    atomic_inc(&parent->signal->count);
    tsk->signal = parent->signal;
    return 0;
  }
  auto* sig = static_cast<signal_struct*>(kmem_cache_alloc(signal_cachep, GFP_KERNEL));
  tsk->signal = sig;
  if (!sig) return -ENOMEM;
  atomic_set(&sig->count, 1);
  sig->curr_target = nullptr;
  init_sigpending(&sig->shared_pending);
  sig->group_exit = 0;
  sig->group_exit_code = 0;
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;
  sig->group_stop_count = 0;
  INIT_LIST_HEAD(&sig->posix_timers);
  sig->leader = 0;
  sig->tty_old_pgrp = 0;
  sig->tty = parent->signal->tty;
  sig->pgrp = parent->signal->pgrp;
  sig->session = parent->signal->session;
  return 0;
}

// ---- address spaces ----

mm_struct* allocate_mm() { return static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL)); }
void free_mm(mm_struct* mm) { kmem_cache_free(mm_cachep, mm); }

void init_default_kioctx(mm_struct* mm) {
  kioctx* ctx = &mm->default_kioctx;
  memset(ctx, 0, sizeof *ctx);
  atomic_set(&ctx->users, 1);
  ctx->mm = mm;
  init_waitqueue_head(&ctx->wait);
  spin_lock_init(&ctx->ctx_lock);
  INIT_LIST_HEAD(&ctx->active_reqs);
  INIT_LIST_HEAD(&ctx->run_list);
  ctx->max_reqs = 0xFFFFFFFF;
}

// The areas of oldmm into mm, which is linked into the list of address spaces first.
int dup_mmap(mm_struct* mm, mm_struct* oldmm) {
  down_write(&oldmm->mmap_sem);
  mm->locked_vm = 0;
  mm->mmap = nullptr;
  mm->mmap_cache = nullptr;
  mm->free_area_cache = kUnmappedBase;
  mm->map_count = 0;
  mm->rss = 0;
  mm->cpu_vm_mask = 0;
  mm->mm_rb.rb_node = nullptr;
  spin_lock(&mmlist_lock);
  list_add(&mm->mmlist, &oldmm->mmlist);
  mmlist_nr++;
  spin_unlock(&mmlist_lock);

  long charge = 0;
  int retval = 0;
  rb_node** rb_link = &mm->mm_rb.rb_node;
  rb_node* rb_parent = nullptr;
  vm_area_struct** pprev = &mm->mmap;
  for (vm_area_struct* mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
    if (mpnt->vm_flags & VM_DONTCOPY) continue;
    if (mpnt->vm_flags & VM_ACCOUNT) {
      long len = (long)((mpnt->vm_end - mpnt->vm_start) >> PAGE_SHIFT);
      if (cap_vm_enough_memory(len)) {
        retval = -ENOMEM;
        break;
      }
      charge += len;
    }
    auto* tmp = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!tmp) {
      retval = -ENOMEM;
      break;
    }
    *tmp = *mpnt;
    tmp->vm_flags &= ~VM_LOCKED;
    tmp->vm_mm = mm;
    tmp->vm_next = nullptr;
    INIT_LIST_HEAD(&tmp->shared);
    if (tmp->vm_file) vma_copy_file_part(mpnt, tmp);

    spin_lock(&mm->page_table_lock);
    *pprev = tmp;
    pprev = &tmp->vm_next;
    __vma_link_rb(mm, tmp, rb_link, rb_parent);
    rb_link = &tmp->vm_rb.rb_right;
    rb_parent = &tmp->vm_rb;
    mm->map_count++;
    retval = copy_page_range(mm, oldmm, tmp);
    spin_unlock(&mm->page_table_lock);
    if (tmp->vm_ops && tmp->vm_ops->open) tmp->vm_ops->open(tmp);
    if (retval) break;
  }
  if (retval) vm_acct_memory(-charge);
  flush_tlb_mm(oldmm);
  up_write(&oldmm->mmap_sem);
  return retval;
}

// A task without an address space of its own lends init_mm: every task ends with one.
int copy_mm(task_struct* parent, u32 clone_flags, task_struct* tsk) {
  tsk->min_flt = tsk->maj_flt = tsk->cmin_flt = tsk->cmaj_flt = 0;
  tsk->nvcsw = tsk->nivcsw = tsk->cnvcsw = tsk->cnivcsw = 0;
  tsk->mm = nullptr;
  tsk->active_mm = nullptr;
  mm_struct* oldmm = parent->mm ? parent->mm : &init_mm;
  mm_struct* mm;
  if (clone_flags & CLONE_VM) {
    atomic_inc(&oldmm->mm_users);
    // A change of its page tables in progress ends first.
    while (spin_is_locked(&oldmm->page_table_lock)) asm volatile("pause");
    mm = oldmm;
  } else {
    mm = allocate_mm();
    if (!mm) return -ENOMEM;
    memcpy(mm, oldmm, sizeof *mm);
    if (!mm_init(mm)) return -ENOMEM;
    if (init_new_context(tsk, mm)) {
      pgd_free(reinterpret_cast<pgd_t*>(mm->pgd));
      free_mm(mm);
      return -ENOMEM;
    }
    int retval = dup_mmap(mm, oldmm);
    if (retval) {
      mmput(mm);
      return retval;
    }
  }
  tsk->mm = mm;
  tsk->active_mm = mm;
  return 0;
}

// ---- undoing a fork ----

// What a fork took, released in reverse; `stage` names the last step that succeeded.
enum class Took : int { Nothing, Count, Domain, Binfmt, Pid, Files, Fs, Sighand, Signal, Mm, Namespace, Thread };

void undo_fork(task_struct* p, Took stage, bool pid_hashed = false) {
  if (stage >= Took::Thread) {
    kfree(p->thread.io_bitmap_ptr);
    p->thread.io_bitmap_ptr = nullptr;
  }
  if (stage >= Took::Namespace) exit_namespace(p);
  if (stage >= Took::Mm) {
    exit_mm(p);
    if (p->active_mm) mmdrop(p->active_mm);
    p->active_mm = nullptr;
  }
  if (stage >= Took::Signal) exit_signal(p);
  if (stage >= Took::Sighand) exit_sighand(p);
  if (stage >= Took::Fs) exit_fs(p);
  if (stage >= Took::Files) exit_files(p);
  // A hashed pid went back when the task left the hashes.
  if (stage >= Took::Pid && p->pid > 0 && !pid_hashed) free_pidmap(p->pid);
  if (stage >= Took::Binfmt && p->binfmt) module_put(p->binfmt->module);
  if (stage >= Took::Domain) module_put(domain_module(p->thread_info));
  if (stage >= Took::Count) {
    put_group_info(p->group_info);
    atomic_dec(&p->user->processes);
    free_uid(p->user);
  }
}

// The slice sched_fork split off goes back to the task it came from.
void give_back_slice(task_struct* p) {
  task_struct* me = current;
  if (me == p) return;
  u32 f = cpu_save_flags();
  cpu_cli();
  me->time_slice += p->time_slice;
  if (me->time_slice > MAX_TIMESLICE) me->time_slice = MAX_TIMESLICE;
  cpu_restore_flags(f);
}

int fork_traceflag(u32 clone_flags) {
  if (clone_flags & (CLONE_UNTRACED | CLONE_IDLETASK)) return 0;
  u32 ptrace = current->ptrace;
  if (clone_flags & CLONE_VFORK) return (ptrace & PT_TRACE_VFORK) ? PTRACE_EVENT_VFORK : 0;
  if ((clone_flags & CSIGNAL) != SIGCHLD) return (ptrace & PT_TRACE_CLONE) ? PTRACE_EVENT_CLONE : 0;
  return (ptrace & PT_TRACE_FORK) ? PTRACE_EVENT_FORK : 0;
}

// A fork that made its child but could not start it: the child leaves the lists and hashes
// it entered and everything it took goes back; the parent never sees it.
void unfork(task_struct* p) {
  write_lock_irq(&tasklist_lock);
  if (p->ptrace & PT_PTRACED) __ptrace_unlink(p);
  __unhash_process(p);
  write_unlock_irq(&tasklist_lock);
  give_back_slice(p);
  undo_fork(p, Took::Thread, true);
  free_task(p);
}

}  // namespace

// ---- the task structure ----

void free_task(task_struct* tsk) {
  thread_info* ti = tsk->thread_info;
  if (!QV_release_task_stack(ti)) kfree(ti);
  if (!QV_release_task_struct(tsk)) kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(task_struct* tsk) {
  if (!(tsk->state & (TASK_ZOMBIE | TASK_DEAD))) QV_WARN("__put_task_struct", kModule, kNotDeadLine);
  if (atomic_read(&tsk->usage)) QV_WARN("__put_task_struct", kModule, kStillUsedLine);
  if (tsk == current) QV_WARN("__put_task_struct", kModule, kCurrentLine);
  free_uid(tsk->user);
  put_group_info(tsk->group_info);
  free_task(tsk);
}

task_struct* dup_task_struct(task_struct* orig) {
  prepare_to_copy(orig);
  auto* tsk = static_cast<task_struct*>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
  if (!tsk) return nullptr;
  auto* ti = static_cast<thread_info*>(kmalloc(THREAD_SIZE, GFP_KERNEL));
  // current_thread_info finds the stack's base by masking: the block must lie on 8 KB.
  if (ti && reinterpret_cast<u32>(ti) % THREAD_SIZE) {
    printk(KERN_ERR "dup_task_struct: stack block %p is not on 8 KB\n", static_cast<void*>(ti));
    kfree(ti);
    ti = nullptr;
  }
  if (!ti) {
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
  }
  *ti = *orig->thread_info;
  *tsk = *orig;
  tsk->thread_info = ti;
  ti->task = tsk;
  atomic_set(&tsk->usage, 2);
  return tsk;
}

// ---- start-up ----

void fork_init(u32 mempages) {
  task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), kTaskAlign, 0, nullptr, nullptr);
  if (!task_struct_cachep) panic("fork_init(): cannot create task_struct SLAB cache");
  max_threads = (int)(mempages / (THREAD_SIZE / PAGE_SIZE) / 8);
  if (max_threads < (int)kMinThreads) max_threads = (int)kMinThreads;
  init_task.rlim[RLIMIT_NPROC].rlim_cur = init_task.rlim[RLIMIT_NPROC].rlim_max = (u32)max_threads / 2;
}

void proc_caches_init(void) {
  struct {
    kmem_cache_t** cache;
    const char* name;
    size_t size;
    u32 flags;
    const char* failure;
  } const caches[] = {
      {&sighand_cachep, "sighand_cache", sizeof(sighand_struct), SLAB_HWCACHE_ALIGN, "Cannot create sighand SLAB cache"},
      {&signal_cachep, "signal_cache", sizeof(signal_struct), SLAB_HWCACHE_ALIGN, "Cannot create signal SLAB cache"},
      {&files_cachep, "files_cache", sizeof(files_struct), SLAB_HWCACHE_ALIGN, "Cannot create files SLAB cache"},
      {&fs_cachep, "fs_cache", sizeof(fs_struct), SLAB_HWCACHE_ALIGN, "Cannot create fs_struct SLAB cache"},
      {&vm_area_cachep, "vm_area_struct", sizeof(vm_area_struct), 0, "vma_init: Cannot alloc vm_area_struct SLAB cache"},
      {&mm_cachep, "mm_struct", sizeof(mm_struct), SLAB_HWCACHE_ALIGN, "vma_init: Cannot alloc mm_struct SLAB cache"},
  };
  for (const auto& c : caches) {
    *c.cache = kmem_cache_create(c.name, c.size, 0, c.flags, nullptr, nullptr);
    if (!*c.cache) panic("%s", c.failure);
  }
}

int nr_processes(void) {
  unsigned long total = 0;
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_isset(cpu, cpu_callout_map)) total += per_cpu(process_counts, cpu);
  return (int)total;
}

// ---- address spaces ----

mm_struct* mm_init(mm_struct* mm) {
  atomic_set(&mm->mm_users, 1);
  atomic_set(&mm->mm_count, 1);
  init_rwsem(&mm->mmap_sem);
  mm->core_waiters = 0;
  spin_lock_init(&mm->page_table_lock);
  rwlock_init(&mm->ioctx_list_lock);
  mm->ioctx_list = nullptr;
  init_default_kioctx(mm);
  mm->free_area_cache = kUnmappedBase;
  mm->pgd = reinterpret_cast<u32*>(pgd_alloc(mm));
  if (!mm->pgd) {
    free_mm(mm);
    return nullptr;
  }
  mm->def_flags = 0;
  return mm;
}

mm_struct* mm_alloc(void) {
  mm_struct* mm = allocate_mm();
  if (!mm) return nullptr;
  memset(mm, 0, sizeof *mm);
  return mm_init(mm);
}

void __mmdrop(mm_struct* mm) {
  if (mm == &init_mm) {
    QV_BUG(kModule, kInitMmLine);
    return;
  }
  pgd_free(reinterpret_cast<pgd_t*>(mm->pgd));
  destroy_context(mm);
  free_mm(mm);
}

void mmput(mm_struct* mm) {
  if (!atomic_dec_and_lock(&mm->mm_users, &mmlist_lock)) return;
  list_del(&mm->mmlist);
  mmlist_nr--;
  spin_unlock(&mmlist_lock);
  exit_aio(mm);
  exit_mmap(mm);
  mmdrop(mm);
}

mm_struct* mmgrab(mm_struct* mm) {
  spin_lock(&mmlist_lock);
  if (!atomic_read(&mm->mm_users))
    mm = nullptr;
  else
    atomic_inc(&mm->mm_users);
  spin_unlock(&mmlist_lock);
  return mm;
}

// The processor's segment registers are OS/2's: nothing is loaded for the task's FS and GS.
void mm_release(task_struct* tsk, mm_struct* mm) {
  if (completion* vfork_done = tsk->vfork_done) {
    tsk->vfork_done = nullptr;
    complete(vfork_done);
  }
  if (tsk->clear_child_tid && mm && atomic_read(&mm->mm_users) > 1) {
    s32* tidptr = tsk->clear_child_tid;
    tsk->clear_child_tid = nullptr;
    // The word is the caller's, who may have left the call and freed it by now: a pointer
    // that may not be written gets nothing; the waiter is woken all the same.
    (void)put_kept_user(0, tidptr);
    sys_futex(reinterpret_cast<u32*>(tidptr), FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

// ---- file tables and file-system contexts ----

int count_open_files(files_struct* files, int size) {
  int i = size / 32;
  while (i > 0)
    if (files->open_fds->fds_bits[--i]) break;
  return (i + 1) * 32;
}

int copy_files(task_struct* parent, u32 clone_flags, task_struct* tsk) {
  files_struct* oldf = (parent ? parent : current)->files;
  if (!oldf) return 0;
  if (clone_flags & CLONE_FILES) {
    atomic_inc(&oldf->count);
    tsk->files = oldf;
    return 0;
  }
  tsk->files = nullptr;
  auto* newf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
  if (!newf) return -ENOMEM;
  atomic_set(&newf->count, 1);
  spin_lock_init(&newf->file_lock);
  newf->next_fd = 0;
  newf->max_fds = NR_OPEN_DEFAULT;
  newf->max_fdset = QV_FD_SETSIZE;
  newf->close_on_exec = &newf->close_on_exec_init;
  newf->open_fds = &newf->open_fds_init;
  newf->fd = newf->fd_array;

  int error = 0;
  int size = oldf->max_fdset;
  if (size > QV_FD_SETSIZE) {
    newf->max_fdset = 0;
    spin_lock(&newf->file_lock);
    error = expand_fdset(newf, size - 1);
    spin_unlock(&newf->file_lock);
  }
  int open_files = 0;
  if (!error) {
    spin_lock(&oldf->file_lock);
    open_files = count_open_files(oldf, size);
    if (open_files > NR_OPEN_DEFAULT) {
      spin_unlock(&oldf->file_lock);
      newf->max_fds = 0;
      spin_lock(&newf->file_lock);
      error = expand_fd_array(newf, open_files - 1);
      spin_unlock(&newf->file_lock);
      if (!error) spin_lock(&oldf->file_lock);
    }
  }
  if (error) {
    free_fdset(newf->close_on_exec, newf->max_fdset);
    free_fdset(newf->open_fds, newf->max_fdset);
    kmem_cache_free(files_cachep, newf);
    return error;
  }
  memcpy(newf->open_fds->fds_bits, oldf->open_fds->fds_bits, (u32)open_files / 8);
  memcpy(newf->close_on_exec->fds_bits, oldf->close_on_exec->fds_bits, (u32)open_files / 8);
  file** old_fds = oldf->fd;
  file** new_fds = newf->fd;
  for (int i = 0; i < open_files; i++) {
    file* f = old_fds[i];
    if (f) atomic_inc(&f->f_count);
    new_fds[i] = f;
  }
  spin_unlock(&oldf->file_lock);
  memset(new_fds + open_files, 0, (u32)(newf->max_fds - open_files) * sizeof(file*));
  if (newf->max_fdset > open_files) {
    u32 left = (u32)(newf->max_fdset - open_files) / 8;
    u32 start = (u32)open_files / 8;
    memset(reinterpret_cast<u8*>(newf->open_fds->fds_bits) + start, 0, left);
    memset(reinterpret_cast<u8*>(newf->close_on_exec->fds_bits) + start, 0, left);
  }
  tsk->files = newf;
  return 0;
}

int unshare_files(void) {
  task_struct* me = current;
  files_struct* files = me->files;
  if (!files) {
    QV_BUG(kModule, kNoFilesLine);
    return -EINVAL;
  }
  if (atomic_read(&files->count) == 1) {
    atomic_inc(&files->count);
    return 0;
  }
  int rc = copy_files(nullptr, 0, me);
  if (rc) me->files = files;
  return rc;
}
EXPORT_SYMBOL(unshare_files);

// Before the file layer the init task has no root: a null dentry or mount takes no reference.
fs_struct* copy_fs_struct(fs_struct* old) {
  auto* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
  if (!fs) return nullptr;
  atomic_set(&fs->count, 1);
  rwlock_init(&fs->lock);
  fs->umask = old->umask;
  read_lock(&old->lock);
  fs->rootmnt = mntget(old->rootmnt);
  fs->root = dget(old->root);
  fs->pwdmnt = mntget(old->pwdmnt);
  fs->pwd = dget(old->pwd);
  if (old->altroot) {
    fs->altrootmnt = mntget(old->altrootmnt);
    fs->altroot = dget(old->altroot);
  } else {
    fs->altrootmnt = nullptr;
    fs->altroot = nullptr;
  }
  read_unlock(&old->lock);
  return fs;
}
EXPORT_SYMBOL(copy_fs_struct);

// ---- making a task ----

task_struct* QV_copy_process(task_struct* parent, task_struct* task, u32 clone_flags, u32 stack_start,
                             pt_regs* regs, u32 stack_size, s32* parent_tidptr, s32* child_tidptr) {
  if (!parent) parent = current;
  if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS)) return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND)) return ERR_PTR<task_struct>(-EINVAL);
  if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM)) return ERR_PTR<task_struct>(-EINVAL);

  task_struct* p = task;
  if (p) {
    atomic_set(&p->usage, 2);
  } else {
    p = dup_task_struct(current);
    if (!p) return ERR_PTR<task_struct>(-ENOMEM);
  }
  Took took = Took::Nothing;
  int retval = -EAGAIN;

  if ((u32)atomic_read(&p->user->processes) >= p->rlim[RLIMIT_NPROC].rlim_cur &&
      !capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_RESOURCE) && p->user != &root_user)
    goto fail;
  atomic_inc(&p->user->__count);
  atomic_inc(&p->user->processes);
  get_group_info(p->group_info);
  took = Took::Count;

  if (nr_threads >= max_threads) goto fail;
  if (!try_module_get(domain_module(p->thread_info))) goto fail;
  took = Took::Domain;
  if (p->binfmt && !try_module_get(p->binfmt->module)) goto fail;
  took = Took::Binfmt;

  p->did_exec = 0;
  p->flags = (p->flags & ~PF_SUPERPRIV) | PF_FORKNOEXEC;
  if (!(clone_flags & CLONE_PTRACE)) p->ptrace = 0;

  if (clone_flags & CLONE_IDLETASK) {
    p->pid = 0;
  } else {
    p->pid = alloc_pidmap();
    if (p->pid == -1) goto fail;
  }
  took = Took::Pid;
  if ((clone_flags & CLONE_PARENT_SETTID) && put_user(p->pid, parent_tidptr)) {
    retval = -EFAULT;
    goto fail;
  }

  p->proc_dentry = nullptr;
  INIT_LIST_HEAD(&p->children);
  INIT_LIST_HEAD(&p->sibling);
  init_waitqueue_head(&p->wait_chldexit);
  p->vfork_done = nullptr;
  // Until copy_thread sets its own, the parent's tid pointers are not the child's to store to.
  p->set_child_tid = p->clear_child_tid = nullptr;
  spin_lock_init(&p->alloc_lock);
  spin_lock_init(&p->proc_lock);
  clear_tsk_thread_flag(p, TIF_SIGPENDING);
  init_sigpending(&p->pending);
  p->it_real_value = p->it_virt_value = p->it_prof_value = 0;
  p->it_real_incr = p->it_virt_incr = p->it_prof_incr = 0;
  p->real_timer.entry.next = p->real_timer.entry.prev = nullptr;
  p->real_timer.base = nullptr;
  p->real_timer.magic = kTimerMagic;
  spin_lock_init(&p->real_timer.lock);
  p->real_timer.data = reinterpret_cast<u32>(p);
  p->utime = p->stime = p->cutime = p->cstime = 0;
  p->lock_depth = -1;
  p->start_time = jiffies_64;
  p->security = nullptr;
  p->io_context = nullptr;
  p->audit_context = nullptr;

  if ((retval = copy_files(parent, clone_flags, p))) goto fail;
  took = Took::Files;
  if ((retval = copy_fs(parent, clone_flags, p))) goto fail;
  took = Took::Fs;
  if ((retval = copy_sighand(parent, clone_flags, p))) goto fail;
  took = Took::Sighand;
  if ((retval = copy_signal(parent, clone_flags, p))) goto fail;
  took = Took::Signal;
  if ((retval = copy_mm(parent, clone_flags, p))) goto fail;
  took = Took::Mm;
  if ((retval = copy_namespace(clone_flags, p))) goto fail;
  took = Took::Namespace;
  if ((retval = copy_thread(parent, 0, clone_flags, stack_start, stack_size, p, regs))) goto fail;
  took = Took::Thread;

  p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
  p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
  clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
  // A child runs on a thread of its own, never as the program of the task it was forked from.
  clear_tsk_thread_flag(p, QV_TIF_PROGRAM);
  p->parent_exec_id = p->self_exec_id;
  p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : (s32)(clone_flags & CSIGNAL);
  p->pdeath_signal = 0;

  sched_fork(p);

  p->tgid = p->pid;
  p->group_leader = p;
  INIT_LIST_HEAD(&p->ptrace_children);
  INIT_LIST_HEAD(&p->ptrace_list);

  write_lock_irq(&tasklist_lock);
  // A task being killed makes no child. That is the forking caller, the parent but for the
  // host's forks from the init task for OS/2 callers: a SIGKILL a program sent to pid 1 must
  // not refuse every later caller its task.
  if (sigismember(&current->pending.signal, SIGKILL)) {
    write_unlock_irq(&tasklist_lock);
    retval = -EINTR;
    goto fail_sched;
  }
  p->real_parent = (clone_flags & CLONE_PARENT) ? parent->real_parent : parent;
  p->parent = p->real_parent;
  if (clone_flags & CLONE_THREAD) {
    spin_lock(&parent->sighand->siglock);
    if (parent->signal->group_exit) {
      spin_unlock(&parent->sighand->siglock);
      write_unlock_irq(&tasklist_lock);
      retval = -EAGAIN;
      goto fail_sched;
    }
    p->tgid = parent->tgid;
    p->group_leader = parent->group_leader;
    if (parent->signal->group_stop_count > 0) {
      parent->signal->group_stop_count++;
      set_tsk_thread_flag(p, TIF_SIGPENDING);
    }
    spin_unlock(&parent->sighand->siglock);
  }

  if (p->pid == p->tgid) list_add_tail(&p->tasks, &init_task.tasks);
  list_add_tail(&p->sibling, &p->parent->children);
  if (p->ptrace & PT_PTRACED) __ptrace_link(p, parent->parent);

  attach_pid(p, PIDTYPE_PID, p->pid);
  if (p->pid == p->tgid) {
    attach_pid(p, PIDTYPE_TGID, p->tgid);
    attach_pid(p, PIDTYPE_PGID, p->signal->pgrp);
    attach_pid(p, PIDTYPE_SID, p->signal->session);
    if (p->pid) __get_cpu_var(process_counts)++;
  } else {
    link_pid(p, &p->pids[PIDTYPE_TGID], p->group_leader->pids[PIDTYPE_TGID].pidptr);
  }
  nr_threads++;
  if (p->pid == 1) qv_init_task = p;
  write_unlock_irq(&tasklist_lock);
  return p;

fail_sched:
  give_back_slice(p);
fail:
  undo_fork(p, took);
  if (!task) free_task(p);
  return ERR_PTR<task_struct>(retval);
}

task_struct* copy_process(u32 clone_flags, u32 stack_start, pt_regs* regs, u32 stack_size,
                          s32* parent_tidptr, s32* child_tidptr) {
  return QV_copy_process(nullptr, nullptr, clone_flags, stack_start, regs, stack_size, parent_tidptr,
                         child_tidptr);
}

long do_fork(u32 clone_flags, u32 stack_start, pt_regs* regs, u32 stack_size, s32* parent_tidptr,
             s32* child_tidptr) {
  task_struct* me = current;
  int trace = 0;
  if (me->ptrace & PT_PTRACED) {
    trace = fork_traceflag(clone_flags);
    if (trace) clone_flags |= CLONE_PTRACE;
  }
  task_struct* p = copy_process(clone_flags, stack_start, regs, stack_size, parent_tidptr, child_tidptr);
  if (IS_ERR(p)) return PTR_ERR(p);
  long pid = p->pid;

  completion vfork;
  if (clone_flags & CLONE_VFORK) {
    init_completion(&vfork);
    p->vfork_done = &vfork;
  }
  if ((p->ptrace & PT_PTRACED) || (clone_flags & CLONE_STOPPED)) {
    sigaddset(&p->pending.signal, SIGSTOP);
    set_tsk_thread_flag(p, TIF_SIGPENDING);
  }
  // Counted before the child is woken: its thread can run before this call returns.
  ++total_forks;
  if (clone_flags & CLONE_STOPPED) {
    p->state = TASK_STOPPED;
  } else if (wake_up_forked_process(p)) {
    // No OS/2 thread for the child: a child nobody could run is no fork.
    --total_forks;
    unfork(p);
    return -EAGAIN;
  }
  if (trace) {
    me->ptrace_message = (u32)pid;
    ptrace_notify(trace << 8 | SIGTRAP);
  }
  if (clone_flags & CLONE_VFORK) {
    wait_for_completion(&vfork);
    if (me->ptrace & PT_TRACE_VFORK_DONE) ptrace_notify(PTRACE_EVENT_VFORK_DONE << 8 | SIGTRAP);
  } else {
    // The child runs first.
    set_thread_flag(TIF_NEED_RESCHED);
  }
  return pid;
}

long sys_set_tid_address(int* tidptr) {
  task_struct* me = current;
  me->clear_child_tid = tidptr;
  return me->pid;
}

}  // namespace tavro
