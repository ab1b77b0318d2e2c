// Program execution: the executable opened, the execution record built with its argument
// strings, the registered formats tried in turn, the steps every format takes at its point of
// no return, uselib and core dumps.
//
// flush_old_exec leaves the task's address space alone: every program this system executes is
// an OS/2 program, which the format starts as an OS/2 process of its own. The record's new mm
// is the accepting format's to release.
#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/uaccess.h"
#include "asm/mmu_context.h"
#include "linux/binfmts.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs_struct.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/pid.h"
#include "linux/ptrace.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "os2/mm/om_slab.h"
#include "os2/qv_host_services.h"
#include "linux/utsname.h"

namespace tavro {

// Programs are started by handing one record, linux_binprm, from step to step. do_execve opens the
// file, copies the strings into the record's pages and calls search_binary_handler, which offers
// it to the registered formats; flush_old_exec and compute_creds then change the calling task on
// behalf of the format that takes it. The format list is guarded by binfmt_lock, and a module
// reference holds a format while its functions run with that lock dropped. Core dumps use the
// format that set_binfmt stored in the task.
char core_pattern[65] = "core";
int core_uses_pid;

namespace {

constexpr const char* kModule = "of_exec";
constexpr u32 kArgArea = MAX_ARG_PAGES * PAGE_SIZE;
// Strings grow down from here, leaving one pointer's room at the top of the area. With 32 pages of
// 4096 bytes and 4-byte pointers this is 131072 - 4 = 131068.
constexpr u32 kArgStart = kArgArea - sizeof(void*);
constexpr unsigned kArgPageGfp = 0xD2;
constexpr u32 kCoreOpenFlags = FILE_FL_CREAT | FILE_FL_RDWR | FILE_FL_NOFOLLOW | FILE_FL_LARGEFILE;
constexpr u32 kCoreDumped = 0x80;

linux_binfmt* formats;
rwlock_t binfmt_lock = RW_LOCK_UNLOCKED;

bool printable(u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E); }

// Gives back the denial that open_exec took with deny_write_access, which holds i_writecount below
// zero so that nobody can open the running file for writing.
void allow_write(file* f) {
  if (f) atomic_inc(&f->f_dentry->d_inode->i_writecount);
}

// The number of pointers of a user array before its null one: -EFAULT for a pointer that
// cannot be read, -E2BIG beyond max.
int count(char** argv, int max) {
  int i = 0;
  if (!argv) return 0;
  for (;;) {
    char* p;
    if (get_user(p, argv)) return -EFAULT;
    if (!p) return i;
    argv++;
    // The limit applies to non-null pointers: with max 2, two strings and the null return 2, while
    // a third string gives -E2BIG.
    if (++i > max) return -E2BIG;
  }
}

bool thread_group_empty(task_struct* p) {
  read_lock(&tasklist_lock);
  // The threads of a group form a ring, so a task that is its own successor is alone.
  bool empty = next_thread(p) == p;
  read_unlock(&tasklist_lock);
  return empty;
}

}  // namespace

void free_arg_pages(linux_binprm* bprm) {
  for (u32 i = 0; i < MAX_ARG_PAGES; i++) {
    if (bprm->page[i]) __free_page(bprm->page[i]);
    // Clearing the slot makes a second call harmless. The array must start zeroed, as do_execve
    // leaves it, because any non-null slot is freed.
    bprm->page[i] = nullptr;
  }
}

namespace {

// Copies n bytes from the caller's src to offset pos of the argument area, page by page from
// the end; pages are allocated at first use, zeroed where no string covers them.
int copy_to_area(linux_binprm* bprm, u32 pos, const char* src, u32 n) {
  // With 4096-byte pages, pos 4090 and n 10 give end 4100: first 4 bytes go to the start of page 1
  // from src + 6, then 6 bytes to offset 4090 of page 0 from src.
  u32 end = pos + n;
  while (end > pos) {
    u32 offset = end % PAGE_SIZE;
    // An end on a page boundary belongs to the page below. Left at 0, offset would give a zero
    // byte count and the loop would not advance.
    if (offset == 0) offset = PAGE_SIZE;
    u32 bytes = min_t<u32>(offset, end - pos);
    offset -= bytes;
    end -= bytes;
    u32 index = end / PAGE_SIZE;
    page* pg = bprm->page[index];
    bool fresh = !pg;
    if (fresh) {
      pg = alloc_page(kArgPageGfp);
      if (!pg) return -ENOMEM;
      // Stored before the copy can fail, so that free_arg_pages finds the page in the record.
      bprm->page[index] = pg;
    }
    char* kaddr = static_cast<char*>(page_address(pg));
    if (fresh) {
      if (offset) memset(kaddr, 0, offset);
      if (offset + bytes < PAGE_SIZE) memset(kaddr + offset + bytes, 0, PAGE_SIZE - offset - bytes);
    }
    if (copy_from_user(kaddr + offset, src + (end - pos), bytes)) return -EFAULT;
  }
  return 0;
}

// The strings from the last to the first, each below the one copied before.
int copy_strings(int n, char** argv, linux_binprm* bprm) {
  while (n-- > 0) {
    char* str;
    if (get_user(str, argv + n)) return -EFAULT;
    // The length includes the terminating null; 0 means the string cannot be read, and a value
    // above bprm->p means it does not fit in the space left.
    long len = strnlen_user(str, (long)bprm->p);
    if (!len) return -EFAULT;
    if ((u32)len > bprm->p) return -E2BIG;
    // Copying backwards leaves the strings in argv order in memory: from p = 100, "a" and "bc" put
    // "bc" at 97 and "a" at 95, where p ends.
    bprm->p -= (u32)len;
    if (int err = copy_to_area(bprm, bprm->p, str, (u32)len)) return err;
  }
  return 0;
}

// ---- flush_old_exec's steps ----

// The task alone in its thread group, with handlers and signal state of its own.
int de_thread(task_struct* tsk) {
  sighand_struct* oldsighand = tsk->sighand;
  signal_struct* oldsig = tsk->signal;
  sighand_struct* newsighand = nullptr;
  signal_struct* newsig = nullptr;
  // Both allocations are made before any thread is told to exit, so running out of memory leaves
  // the group as it was.
  if (atomic_read(&oldsighand->count) > 1) {
    newsighand = static_cast<sighand_struct*>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!newsighand) return -ENOMEM;
    spin_lock_init(&newsighand->siglock);
    atomic_set(&newsighand->count, 1);
    memcpy(newsighand->action, oldsighand->action, sizeof newsighand->action);
    if (atomic_read(&oldsig->count) > 1) {
      newsig = static_cast<signal_struct*>(kmem_cache_alloc(signal_cachep, GFP_KERNEL));
      if (!newsig) {
        kmem_cache_free(sighand_cachep, newsighand);
        return -ENOMEM;
      }
      memset(newsig, 0, sizeof *newsig);
      atomic_set(&newsig->count, 1);
      init_sigpending(&newsig->shared_pending);
      INIT_LIST_HEAD(&newsig->posix_timers);
      newsig->tty = oldsig->tty;
      newsig->pgrp = oldsig->pgrp;
      newsig->session = oldsig->session;
      newsig->leader = oldsig->leader;
      newsig->tty_old_pgrp = oldsig->tty_old_pgrp;
    }
  }

  if (!thread_group_empty(tsk)) {
    // Every other thread is told to exit; this one waits for them.
    write_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    // Another thread has already begun a group exit or an exec. This one gives up with -EAGAIN,
    // having changed nothing, and frees the unused structures.
    if (oldsig->group_exit) {
      spin_unlock(&oldsighand->siglock);
      write_unlock_irq(&tasklist_lock);
      if (newsig) kmem_cache_free(signal_cachep, newsig);
      if (newsighand) kmem_cache_free(sighand_cachep, newsighand);
      return -EAGAIN;
    }
    oldsig->group_exit = 1;
    zap_other_threads(tsk);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&tasklist_lock);

    // References to the signal structure that remain when the others are gone: the caller's, plus
    // the leader's if that is another thread, since it stays a zombie until released below.
    s32 alone = thread_group_leader(tsk) ? 1 : 2;
    oldsig->group_exit_task = tsk;
    while (atomic_read(&oldsig->count) > alone) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
    }
    oldsig->group_exit_task = nullptr;

    if (!thread_group_leader(tsk)) {
      task_struct* leader = tsk->group_leader;
      while (leader->state != TASK_ZOMBIE) yield();
      write_lock_irq(&tasklist_lock);
      if (leader->tgid != tsk->tgid) QV_BUG(kModule, __LINE__);
      if (tsk->pid == tsk->tgid) QV_BUG(kModule, __LINE__);
      // The caller takes over the leader's pid, so the process keeps its number across the exec;
      // the check after the block relies on pid and tgid being equal.
      switch_exec_pids(leader, tsk);
      // The leader's place in the family: its parent, its trace link, its place in the list.
      list_del(&tsk->sibling);
      tsk->parent = leader->parent;
      tsk->real_parent = leader->real_parent;
      list_add_tail(&tsk->sibling, &tsk->parent->children);
      // A tracer of the leader must go on tracing the process under the same pid, so the trace
      // state moves before the leader is released.
      if (leader->ptrace) {
        tsk->ptrace = leader->ptrace;
        __ptrace_link(tsk, leader->parent);
      }
      list_del(&leader->tasks);
      list_add_tail(&tsk->tasks, &init_task.tasks);
      tsk->group_leader = tsk;
      leader->group_leader = tsk;
      tsk->exit_signal = SIGCHLD;
      if (leader->state != TASK_ZOMBIE) QV_BUG(kModule, __LINE__);
      leader->state = TASK_DEAD;
      write_unlock_irq(&tasklist_lock);
      release_task(leader);
    }
    // The exit flag served only to clear out the other threads; left set, it would mark the
    // surviving task as exiting and make its next exec with threads fail.
    oldsig->group_exit = 0;
    oldsig->group_stop_count = 0;
    if (!thread_group_empty(tsk) || tsk->pid != tsk->tgid) QV_BUG(kModule, __LINE__);
  }

  if (newsighand) {
    write_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    spin_lock(&newsighand->siglock);
    // The old signal structure may live on with other users, so its next signal target must not
    // remain a task that is leaving it.
    if (tsk == oldsig->curr_target) oldsig->curr_target = next_thread(tsk);
    if (newsig) tsk->signal = newsig;
    tsk->sighand = newsighand;
    init_sigpending(&tsk->pending);
    recalc_sigpending_tsk(tsk);
    spin_unlock(&newsighand->siglock);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&tasklist_lock);
    // The old structures are dropped only after the task points at the new ones; whoever drops the
    // last reference frees them.
    if (newsig && atomic_dec_and_test(&oldsig->count)) kmem_cache_free(signal_cachep, oldsig);
    if (atomic_dec_and_test(&oldsighand->count)) kmem_cache_free(sighand_cachep, oldsighand);
  } else {
    u32 flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    flush_sigqueue(&tsk->pending);
    recalc_sigpending_tsk(tsk);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
  }
  return 0;
}

// Descriptors marked close-on-exec, a word of the set at a time, closed outside the lock.
void flush_cloexec(files_struct* files) {
  spin_lock(&files->file_lock);
  for (u32 i = 0;; i++) {
    u32 base = i * 32;
    // Both limits are read again each round, since the table may have changed while the lock was
    // dropped.
    if ((s32)base >= files->max_fds || (s32)base >= files->max_fdset) break;
    u32 set = files->close_on_exec->fds_bits[i];
    if (!set) continue;
    // The word is cleared under the lock and closed from the copy in set. Bit 3 of word 1, for
    // instance, closes descriptor 32 + 3 = 35.
    files->close_on_exec->fds_bits[i] = 0;
    spin_unlock(&files->file_lock);
    for (u32 bit = 0; set; bit++, set >>= 1)
      if (set & 1) sys_close(base + bit);
    spin_lock(&files->file_lock);
  }
  spin_unlock(&files->file_lock);
}

// ---- core dumps ----

// Kills every other task of the address space and waits for them to stop.
void coredump_wait(task_struct* tsk, mm_struct* mm) {
  completion startup_done;
  init_completion(&startup_done);
  // The dumper counts itself first and takes itself off after the scan. With two other tasks the
  // count goes 1, 3, 2, and it waits for those two.
  mm->core_waiters++;
  mm->core_startup_done = &startup_done;
  yield();
  // A parent waiting in vfork may share this address space; it is let go first, or each could wait
  // for the other.
  if (tsk->vfork_done) {
    completion* vfork = tsk->vfork_done;
    tsk->vfork_done = nullptr;
    complete(vfork);
  }
  read_lock(&tasklist_lock);
  task_struct *g, *p;
  do_each_thread(g, p) {
    if (mm == p->mm && p != tsk) {
      force_sig_specific(SIGKILL, p);
      mm->core_waiters++;
    }
  }
  while_each_thread(g, p);
  read_unlock(&tasklist_lock);
  int others = --mm->core_waiters;
  // The caller enters with mmap_sem held for writing and gets it back released. It must be free
  // before the wait, because the dying tasks need it on their way out.
  up_write(&mm->mmap_sem);
  if (others) wait_for_completion(&startup_done);
  if (mm->core_waiters) QV_BUG(kModule, __LINE__);
}

}  // namespace

// ---- the registry ----

int register_binfmt(linux_binfmt* fmt) {
  if (!fmt) return -EINVAL;
  // A set next proves the format is listed already, but the last entry has none, so the walk below
  // is needed to catch that one.
  if (fmt->next) return -EBUSY;
  write_lock(&binfmt_lock);
  for (linux_binfmt* f = formats; f; f = f->next)
    if (f == fmt) {
      write_unlock(&binfmt_lock);
      return -EBUSY;
    }
  // New formats go to the head, so the latest registered is tried first.
  fmt->next = formats;
  formats = fmt;
  write_unlock(&binfmt_lock);
  return 0;
}
EXPORT_SYMBOL(register_binfmt);

int unregister_binfmt(linux_binfmt* fmt) {
  write_lock(&binfmt_lock);
  linux_binfmt* prev = nullptr;
  for (linux_binfmt* f = formats; f; prev = f, f = f->next)
    if (f == fmt) {
      if (prev)
        prev->next = fmt->next;
      else
        formats = fmt->next;
      // Without this, register_binfmt would refuse the format later with -EBUSY.
      fmt->next = nullptr;
      write_unlock(&binfmt_lock);
      return 0;
    }
  write_unlock(&binfmt_lock);
  return -EINVAL;
}
EXPORT_SYMBOL(unregister_binfmt);

// ---- the executable and its record ----

file* open_exec(const char* name) {
  // On success the caller owns both the file and a denial of writing, and must give up both, as
  // do_execve does on failure.
  nameidata nd;
  int err = path_lookup(name, ND_FOLLOW | ND_OPEN, &nd);
  if (err) return ERR_PTR<file>(err);
  inode* inode = nd.dentry->d_inode;
  err = -EACCES;
  if (!(nd.mnt->mnt_flags & MNT_NOEXEC) && S_ISREG(inode->i_mode)) {
    err = permission(inode, ACC_EXEC, &nd);
    // The permission check can pass for a privileged caller even when no execute bit is set; at
    // least one is required here.
    if (!err && !(inode->i_mode & 0111)) err = -EACCES;
    if (!err) {
      // dentry_open takes over the references in nd, also when it fails, so the paths from here on
      // do not call path_release.
      file* f = dentry_open(nd.dentry, nd.mnt, FILE_FL_RDONLY);
      if (IS_ERR(f)) return f;
      err = deny_write_access(f);
      if (!err) return f;
      fput(f);
      return ERR_PTR<file>(err);
    }
  }
  path_release(&nd);
  return ERR_PTR<file>(err);
}
EXPORT_SYMBOL(open_exec);

int kernel_read(file* f, unsigned long offset, char* addr, unsigned long count) {
  thread_info* ti = current_thread_info();
  u32 limit = ti->addr_limit;
  // vfs_read checks addr against the task's address limit, so the limit is raised for a kernel
  // buffer and put back whatever the result.
  ti->addr_limit = KERNEL_DS;
  loff_t pos = offset;
  int result = (int)vfs_read(f, addr, count, &pos);
  ti->addr_limit = limit;
  return result;
}
EXPORT_SYMBOL(kernel_read);

int prepare_binprm(linux_binprm* bprm) {
  inode* inode = bprm->file->f_dentry->d_inode;
  u32 mode = inode->i_mode;
  if (!(mode & 0111)) return -EACCES;
  if (!bprm->file->f_op) return -EACCES;
  task_struct* me = current;
  // The new ids are only noted in the record here; the task's own change later, through
  // compute_creds.
  bprm->e_uid = (s32)me->euid;
  bprm->e_gid = (s32)me->egid;
  if (!(bprm->file->f_vfsmnt->mnt_flags & MNT_NOSUID)) {
    if (mode & S_ISUID) bprm->e_uid = (s32)inode->i_uid;
    // Set-gid without group execute marks a file for mandatory locking, not a set-gid program:
    // mode 02755 changes the group, 02745 does not.
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) bprm->e_gid = (s32)inode->i_gid;
  }
  if (int err = cap_bprm_set_security(bprm)) return err;
  // A file shorter than the buffer leaves zeros after its last byte, so formats can test the
  // header without knowing the length read.
  memset(bprm->buf, 0, sizeof bprm->buf);
  return kernel_read(bprm->file, 0, bprm->buf, sizeof bprm->buf);
}
EXPORT_SYMBOL(prepare_binprm);

int copy_strings_kernel(int n, char** argv, linux_binprm* bprm) {
  thread_info* ti = current_thread_info();
  u32 limit = ti->addr_limit;
  ti->addr_limit = KERNEL_DS;
  int r = copy_strings(n, argv, bprm);
  ti->addr_limit = limit;
  return r;
}
EXPORT_SYMBOL(copy_strings_kernel);

void remove_arg_zero(linux_binprm* bprm) {
  // do_execve copies argv last, so p points at argv[0]. Moving p past its null drops the string,
  // across pages if needed: "abc" at 4094 leaves p at 4098. The pages stay in the record.
  if (!bprm->argc) return;
  for (;;) {
    u32 offset = bprm->p % PAGE_SIZE;
    page* pg = bprm->page[bprm->p / PAGE_SIZE];
    const char* kaddr = static_cast<const char*>(page_address(pg));
    bool end = false;
    while (offset < PAGE_SIZE && !end) {
      end = kaddr[offset++] == 0;
      bprm->p++;
    }
    if (end) break;
  }
  bprm->argc--;
}
EXPORT_SYMBOL(remove_arg_zero);

// ---- the search ----

int search_binary_handler(linux_binprm* bprm, pt_regs* regs) {
  thread_info* ti = current_thread_info();
  // A load that fails gives the caller its limit back: the init thread's kernel strings are
  // still to be copied for the next candidate.
  u32 limit = ti->addr_limit;
  ti->addr_limit = USER_DS;
  int retval = -ENOENT;
  for (int round = 0; round < 2; round++) {
    read_lock(&binfmt_lock);
    for (linux_binfmt* fmt = formats; fmt; fmt = fmt->next) {
      int (*fn)(linux_binprm*, pt_regs*) = fmt->load_binary;
      // The reference keeps the module loaded while its load function runs without binfmt_lock.
      if (!fn || !try_module_get(fmt->module)) continue;
      read_unlock(&binfmt_lock);
      retval = fn(bprm, regs);
      if (retval >= 0) {
        module_put(fmt->module);
        if (bprm->file) {
          allow_write(bprm->file);
          fput(bprm->file);
        }
        bprm->file = nullptr;
        current->did_exec = 1;
        return retval;
      }
      // The lock is taken again before the reference is dropped. In the other order the format
      // could be unregistered in between, and fmt->next would no longer lead along the list.
      read_lock(&binfmt_lock);
      module_put(fmt->module);
      // Only -ENOEXEC passes the program on to the next format. A null mm means the loader has
      // already used up the record's address space, so nobody else can try.
      if (retval != -ENOEXEC || !bprm->mm) break;
      if (!bprm->file) {
        read_unlock(&binfmt_lock);
        ti->addr_limit = limit;
        return retval;
      }
    }
    read_unlock(&binfmt_lock);
    if (retval != -ENOEXEC || !bprm->mm) break;
    const u8* head = reinterpret_cast<const u8*>(bprm->buf);
    // Four printable bytes at the start suggest a text file, for which no module is requested.
    if (printable(head[0]) && printable(head[1]) && printable(head[2]) && printable(head[3])) break;
    // Bytes 2 and 3 form a little-endian number: 0x34 and 0x12 ask for "binfmt-1234". The second
    // round then searches the list again, including what the module registered.
    if (round == 0) request_module("binfmt-%04x", (u32)head[2] | (u32)head[3] << 8);
  }
  ti->addr_limit = limit;
  return retval;
}
EXPORT_SYMBOL(search_binary_handler);

// ---- the point of no return ----

int flush_old_exec(linux_binprm* bprm) {
  task_struct* me = current;
  if (int err = de_thread(me)) return err;
  files_struct* files = me->files;
  // A table of its own for the task (a second reference when it has one already).
  if (int err = unshare_files()) return err;
  // Locks held through the old table move to the task's present one before the old reference is
  // dropped.
  steal_locks(files);
  put_files_struct(files);
  me->sas_ss_sp = me->sas_ss_size = 0;
  if (me->euid == me->uid && me->egid == me->gid) me->mm->dumpable = 1;

  // The task is named after the last path component, cut to fit comm: "/bin/prog" becomes "prog".
  const char* name = bprm->filename;
  for (const char* c = name; *c; c++)
    if (*c == '/') name = c + 1;
  u32 i = 0;
  for (; name[i] && i < sizeof me->comm - 1; i++) me->comm[i] = name[i];
  me->comm[i] = 0;

  flush_thread();
  // Runs after the assignment above and overrides it: a program that changes ids, or that the
  // caller may not read, must not leave a core image.
  if ((u32)bprm->e_uid != me->euid || (u32)bprm->e_gid != me->egid ||
      permission(bprm->file->f_dentry->d_inode, ACC_READ, nullptr))
    me->mm->dumpable = 0;
  me->self_exec_id++;
  // Must follow de_thread, and the next call unshare_files: handlers and descriptors are private
  // by now, so other tasks that shared them keep theirs.
  flush_signal_handlers(me, 0);
  flush_cloexec(me->files);
  return 0;
}
EXPORT_SYMBOL(flush_old_exec);

void compute_creds(linux_binprm* bprm) {
  task_struct* me = current;
  int unsafe = 0;
  task_lock(me);
  // The bits tell the capability code why raising privileges may be unwise: 2 for a traced task, 4
  // instead if PT_PTRACE_CAP is set, plus 1 for shared state. Traced and sharing gives 3.
  if (me->ptrace & PT_PTRACED) unsafe |= (me->ptrace & PT_PTRACE_CAP) ? 4 : 2;
  if (atomic_read(&me->fs->count) > 1 || atomic_read(&me->files->count) > 1 ||
      atomic_read(&me->sighand->count) > 1)
    unsafe |= 1;
  cap_bprm_apply_creds(bprm, unsafe);
  task_unlock(me);
}
EXPORT_SYMBOL(compute_creds);

int set_binfmt(linux_binfmt* fmt) {
  task_struct* me = current;
  linux_binfmt* old = me->binfmt;
  // The new reference is taken before the old one is dropped, so setting the same format again
  // never lets its count reach zero. A null fmt just clears the task's format.
  if (fmt && !try_module_get(fmt->module)) return -1;
  me->binfmt = fmt;
  if (old) module_put(old->module);
  return 0;
}
EXPORT_SYMBOL(set_binfmt);

// No format of this system maps a program: the argument pages have no stack to go to.
int setup_arg_pages(linux_binprm*) {
  printk(KERN_INFO "In Function %s{%s}: Not Implemented!\n", "setup_arg_pages", kModule);
  QV_show_trace();
  return -ENOSYS;
}
EXPORT_SYMBOL(setup_arg_pages);

// ---- execve ----

int do_execve(char* filename, char** argv, char** envp, pt_regs* regs) {
  file* f = open_exec(filename);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  linux_binprm bprm;
  // Everything the failure path at the end looks at, pages, mm and file, is set before the first
  // step that can fail.
  memset(bprm.page, 0, sizeof bprm.page);
  bprm.p = kArgStart;
  bprm.file = f;
  bprm.filename = filename;
  bprm.interp = filename;
  bprm.sh_bang = 0;
  bprm.loader = 0;
  bprm.exec = 0;
  bprm.security = nullptr;
  int retval = -ENOMEM;
  bprm.mm = mm_alloc();
  if (bprm.mm) {
    retval = init_new_context(current, bprm.mm);
    // Each step runs only while retval is not negative, so the first error falls through to the
    // cleanup. The count is bounded by how many pointers would fit in the string area.
    if (!retval) retval = bprm.argc = count(argv, (int)(bprm.p / sizeof(void*)));
    if (retval >= 0) retval = bprm.envc = count(envp, (int)(bprm.p / sizeof(void*)));
    if (retval >= 0) retval = prepare_binprm(&bprm);
    char* name = bprm.filename;
    if (retval >= 0) retval = copy_strings_kernel(1, &name, &bprm);
    if (retval >= 0) {
      // Marks where the file name starts. It lies highest, the environment below it and the
      // arguments lowest, so p ends at argv[0].
      bprm.exec = bprm.p;
      retval = copy_strings(bprm.envc, envp, &bprm);
    }
    if (retval >= 0) retval = copy_strings(bprm.argc, argv, &bprm);
    if (retval >= 0) {
      retval = search_binary_handler(&bprm, regs);
      // The accepting format now owns the pages and the mm, and the search has already released
      // the file, so the cleanup must not run.
      if (retval >= 0) return retval;
    }
  }
  free_arg_pages(&bprm);
  if (bprm.mm) mmdrop(bprm.mm);
  if (bprm.file) {
    allow_write(bprm.file);
    fput(bprm.file);
  }
  return retval;
}
EXPORT_SYMBOL(do_execve);

// ---- uselib ----

long sys_uselib(const char* library) {
  nameidata nd;
  int error = __user_walk(library, ND_FOLLOW | ND_OPEN, &nd);
  if (error) return error;
  error = -EINVAL;
  if (!S_ISREG(nd.dentry->d_inode->i_mode)) {
    path_release(&nd);
    return error;
  }
  // A library needs both read and execute permission, whereas open_exec asks for execute alone.
  error = permission(nd.dentry->d_inode, ACC_READ | ACC_EXEC, &nd);
  if (error) {
    path_release(&nd);
    return error;
  }
  file* f = dentry_open(nd.dentry, nd.mnt, FILE_FL_RDONLY);
  if (IS_ERR(f)) return PTR_ERR(f);
  error = -ENOEXEC;
  if (f->f_op && f->f_op->read) {
    read_lock(&binfmt_lock);
    for (linux_binfmt* fmt = formats; fmt; fmt = fmt->next) {
      if (!fmt->load_shlib || !try_module_get(fmt->module)) continue;
      read_unlock(&binfmt_lock);
      error = fmt->load_shlib(f);
      read_lock(&binfmt_lock);
      module_put(fmt->module);
      // As in the program search, only -ENOEXEC moves on to the next format; success or another
      // error ends the loop. The file is released here in either case.
      if (error != -ENOEXEC) break;
    }
    read_unlock(&binfmt_lock);
  }
  fput(f);
  return error;
}

// ---- core dumps ----

void format_corename(char* corename, const char* pattern, long signr) {
  task_struct* me = current;
  char* out = corename;
  // 64 characters at most, which leaves the last of the caller's 65 bytes for the terminating
  // null; longer text is cut.
  char* const end = corename + 64;
  bool pid_in_pattern = false;
  auto put = [&](const char* text) {
    for (; *text && out < end; text++) *out++ = *text;
  };
  char number[24];
  const char* p = pattern;
  for (; *p && out < end; p++) {
    if (*p != '%') {
      *out++ = *p;
      continue;
    }
    p++;
    switch (*p) {
      // A lone '%' at the end stops here and skips the pid suffix too; an unknown letter is
      // dropped along with its '%'.
      case 0: goto done;
      case '%': *out++ = '%'; break;
      case 'p':
        pid_in_pattern = true;
        snprintf(number, sizeof number, "%d", me->tgid);
        put(number);
        break;
      case 'u': snprintf(number, sizeof number, "%d", (s32)me->uid); put(number); break;
      case 'g': snprintf(number, sizeof number, "%d", (s32)me->gid); put(number); break;
      case 's': snprintf(number, sizeof number, "%ld", signr); put(number); break;
      case 't': snprintf(number, sizeof number, "%lu", (unsigned long)xtime.tv_sec); put(number); break;
      case 'h':
        down_read(&uts_sem);
        put(system_utsname.nodename);
        up_read(&uts_sem);
        break;
      case 'e': put(me->comm); break;
      default: break;
    }
  }
  // With core_uses_pid set and tgid 120, "core" becomes "core.120", while "core.%p" already holds
  // the number and gets no second one. An address space with several users gets the suffix as
  // well.
  if (!pid_in_pattern && (core_uses_pid || (me->mm && atomic_read(&me->mm->mm_users) > 1))) {
    snprintf(number, sizeof number, ".%d", me->tgid);
    put(number);
  }
done:
  *out = 0;
}

int do_coredump(long signr, int exit_code, pt_regs* regs) {
  task_struct* me = current;
  mm_struct* mm = me->mm;
  linux_binfmt* binfmt = me->binfmt;
  int retval = 0;
  lock_kernel();
  if (!binfmt || !binfmt->core_dump || !mm) {
    unlock_kernel();
    return 0;
  }
  down_write(&mm->mmap_sem);
  if (!mm->dumpable) {
    up_write(&mm->mmap_sem);
    unlock_kernel();
    return 0;
  }
  // Cleared under mmap_sem, so another thread of this address space that arrives later finds it
  // zero and returns without a second dump.
  mm->dumpable = 0;
  // Must be ready before coredump_wait kills the other tasks, because they wait on it as they
  // exit.
  init_completion(&mm->core_done);
  me->signal->group_exit = 1;
  me->signal->group_exit_code = exit_code;
  coredump_wait(me, mm);

  if (me->rlim[RLIMIT_CORE].rlim_cur >= binfmt->min_coredump) {
    char corename[65];
    format_corename(corename, core_pattern, signr);
    file* f = filp_open(corename, (int)kCoreOpenFlags, 0600);
    if (!IS_ERR(f)) {
      inode* inode = f->f_dentry->d_inode;
      // Extra hard links, an unlinked name or a special file rule the target out. The truncation
      // stands last so that a file refused by the earlier tests keeps its contents.
      bool usable = inode->i_nlink <= 1 && !d_unhashed(f->f_dentry) && S_ISREG(inode->i_mode) &&
                    f->f_op && f->f_op->write && do_truncate(f->f_dentry, 0) == 0;
      if (usable) {
        retval = binfmt->core_dump(signr, regs, f);
        if (retval) me->signal->group_exit_code |= (s32)kCoreDumped;
      }
      filp_close(f, nullptr);
    }
  }
  // Reached even when no file was written, or the tasks held in their exit would wait forever;
  // there may be several, hence complete_all.
  complete_all(&mm->core_done);
  unlock_kernel();
  return retval;
}

}  // namespace tavro
