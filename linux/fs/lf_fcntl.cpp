// lf_fcntl: descriptor tables, their growth, dup and fcntl. A table starts with what it embeds
// (32 descriptors, sets of 1024 bits) and grows on demand up to NR_OPEN; the growth drops the
// table's lock while it allocates and frees, so every caller looks again after it.
#include "linux/fcntl.h"

#include "asm/bitops.h"
#include "asm/errno.h"
#include "asm/resource.h"
#include "asm/page.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/resource.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/vmalloc.h"

namespace tavro {

namespace {

// Finds, reserves and fills slots in a task's descriptor table and carries out the fcntl commands
// on open files. The file array and the two bit sets have separate sizes, and expand_files grows
// whichever is too small. All of them are guarded by file_lock, which the growth functions expect
// held and return held, though they may have dropped it meanwhile. A new descriptor is reserved by
// its bit in open_fds under the lock and gets its file afterwards, so a slot can be taken and
// still empty.
constexpr int kNrOpen = (int)NR_OPEN;
constexpr int kFirstArray = 256;
constexpr int kSecondArray = 1024;
constexpr int kFirstSet = 8 * PAGE_SIZE;

// The allocator follows from the size alone, so free_table must be given the same size: 1024
// pointers are 4096 bytes and come from kmalloc, 2048 are 8192 and come from vmalloc.
void* alloc_table(u32 bytes) { return bytes > PAGE_SIZE ? vmalloc(bytes) : kmalloc(bytes, GFP_KERNEL); }

void free_table(void* p, u32 bytes) {
  if (bytes > PAGE_SIZE)
    vfree(p);
  else
    kfree(p);
}

u32 nofile_limit() { return current->rlim[RLIMIT_NOFILE].rlim_cur; }

// The next size of a table whose array holds nfds: 256, 1024, then doubling.
int next_array_size(int nfds) {
  if (nfds < kFirstArray) return kFirstArray;
  if (nfds < kSecondArray) return kSecondArray;
  // The cap still ends the callers' loops, as they have already refused any nr at or above
  // kNrOpen.
  return nfds * 2 > kNrOpen ? kNrOpen : nfds * 2;
}

// The next size of sets of nfds bits: 32,768, then doubling.
int next_set_size(int nfds) {
  if (nfds < kFirstSet) return kFirstSet;
  return nfds * 2 > kNrOpen ? kNrOpen : nfds * 2;
}

}  // namespace

file** alloc_fd_array(int num) { return static_cast<file**>(alloc_table((u32)num * sizeof(file*))); }

void free_fd_array(file** array, int num) {
  if (!array) {
    printk(KERN_ERR "free_fd_array: array = 0 (num = %d)\n", num);
    return;
  }
  // An array this small is the one embedded in the table and must not be freed.
  if (num <= NR_OPEN_DEFAULT) return;
  free_table(array, (u32)num * sizeof(file*));
}

fd_set* alloc_fdset(int bits) { return static_cast<fd_set*>(alloc_table((u32)bits / 8)); }

void free_fdset(fd_set* set, int num) {
  // Sets up to this size are embedded in the table, too.
  if (num <= QV_FD_SETSIZE) return;
  free_table(set, (u32)num / 8);
}

// Grows the array until nr fits: from 32 entries, nr 300 goes through 256 to 1024. On -ENOMEM the
// old array stays in use.
int expand_fd_array(files_struct* files, int nr) {
  if (nr >= kNrOpen || files->max_fds >= kNrOpen) return -EMFILE;
  int nfds = files->max_fds;
  do {
    nfds = next_array_size(nfds);
  } while (nfds <= nr);
  // The allocation may sleep, which is not allowed under a spinlock.
  spin_unlock(&files->file_lock);
  file** array = alloc_fd_array(nfds);
  spin_lock(&files->file_lock);
  if (!array) return -ENOMEM;
  if (nfds <= files->max_fds) {
    // Another task grew the table while the lock was dropped.
    spin_unlock(&files->file_lock);
    free_fd_array(array, nfds);
    spin_lock(&files->file_lock);
    return 0;
  }
  // Read again after the lock was dropped: another task may have grown the table by a smaller
  // step, and its array is then the one to copy.
  int old = files->max_fds;
  file** old_array = files->fd;
  memcpy(array, old_array, (u32)old * sizeof(file*));
  memset(array + old, 0, (u32)(nfds - old) * sizeof(file*));
  files->fd = array;
  files->max_fds = nfds;
  if (old) {
    spin_unlock(&files->file_lock);
    free_fd_array(old_array, old);
    spin_lock(&files->file_lock);
  }
  return 0;
}

// Works like expand_fd_array, but replaces both sets together so that max_fdset holds for each.
int expand_fdset(files_struct* files, int nr) {
  if (nr >= kNrOpen || files->max_fdset >= kNrOpen) return -EMFILE;
  int nfds = files->max_fdset;
  do {
    nfds = next_set_size(nfds);
  } while (nfds <= nr);
  spin_unlock(&files->file_lock);
  fd_set* open = alloc_fdset(nfds);
  fd_set* exec = alloc_fdset(nfds);
  spin_lock(&files->file_lock);
  int error = !open || !exec ? -ENOMEM : 0;
  if (error || nfds <= files->max_fdset) {
    // No memory, or another task grew the sets while the lock was dropped.
    spin_unlock(&files->file_lock);
    if (open) free_fdset(open, nfds);
    if (exec) free_fdset(exec, nfds);
    spin_lock(&files->file_lock);
    return error;
  }
  int old = files->max_fdset;
  u32 old_bytes = (u32)old / 8, bytes = (u32)nfds / 8;
  fd_set* old_open = files->open_fds;
  fd_set* old_exec = files->close_on_exec;
  memcpy(open, old_open, old_bytes);
  memcpy(exec, old_exec, old_bytes);
  // Descriptors new to the sets must read as free and not close-on-exec: growing from 1024 to
  // 32,768 bits copies 128 bytes and clears 3968.
  memset(reinterpret_cast<u8*>(open) + old_bytes, 0, bytes - old_bytes);
  memset(reinterpret_cast<u8*>(exec) + old_bytes, 0, bytes - old_bytes);
  files->open_fds = open;
  files->close_on_exec = exec;
  files->max_fdset = nfds;
  if (old) {
    spin_unlock(&files->file_lock);
    free_fdset(old_open, old);
    free_fdset(old_exec, old);
    spin_lock(&files->file_lock);
  }
  return 0;
}

// Returns 1 if the table had to grow, 0 if nr already fitted, or -errno. After a 1 the lock has
// been dropped, even if another task did the growing, so what was read before is stale. Descriptor
// 40 in a fresh table fits the sets but not the array.
int expand_files(files_struct* files, int nr) {
  int grew = 0;
  if (nr >= files->max_fdset) {
    int error = expand_fdset(files, nr);
    if (error) return error;
    grew = 1;
  }
  if (nr >= files->max_fds) {
    int error = expand_fd_array(files, nr);
    if (error) return error;
    grew = 1;
  }
  return grew;
}

namespace {

// The lowest free descriptor at or above start, the table grown to hold it; file_lock held.
int locate_fd(files_struct* files, unsigned int start) {
  if (start >= nofile_limit()) return -EINVAL;
  for (;;) {
    // No descriptor below next_fd is free, so the search can skip them.
    int from = (int)start > files->next_fd ? (int)start : files->next_fd;
    int fd = from;
    // With no zero bit left this gives max_fdset, which makes expand_files grow the sets.
    if (fd < files->max_fdset) fd = find_next_zero_bit(files->open_fds->fds_bits, files->max_fdset, fd);
    if ((u32)fd >= nofile_limit()) return -EMFILE;
    int grew = expand_files(files, fd);
    if (grew < 0) return grew;
    // Another task may have taken fd while the lock was dropped, so the search starts over.
    if (grew) continue;
    // A search from next_fd found the lowest free one; from above it, not.
    if (from <= files->next_fd) files->next_fd = fd + 1;
    return fd;
  }
}

// The file, whose reference the caller hands over, under the lowest free descriptor at or
// above start: the descriptor, or -errno with the reference dropped.
long dupfd(file* filp, unsigned int start) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  int fd = locate_fd(files, start);
  if (fd < 0) {
    spin_unlock(&files->file_lock);
    fput(filp);
    return fd;
  }
  // The bit reserves the slot before the lock goes; fd_install then puts in the file.
  set_bit(fd, files->open_fds->fds_bits);
  clear_bit(fd, files->close_on_exec->fds_bits);
  spin_unlock(&files->file_lock);
  fd_install((unsigned int)fd, filp);
  return fd;
}

long setfl(unsigned int fd, file* filp, unsigned long arg) {
  inode* inode = filp->f_dentry->d_inode;
  // A file marked append-only must keep its append flag.
  if (!(arg & FILE_FL_APPEND) && (inode->i_flags & INODE_FL_APPEND)) return -EPERM;
  if (arg & FILE_FL_DIRECT) {
    address_space* mapping = filp->f_mapping;
    if (!mapping || !mapping->a_ops || !mapping->a_ops->direct_IO) return -EINVAL;
  }
  long error = 0;
  lock_kernel();
  // The driver is told only when the flag really changes, and before f_flags is touched, so a
  // refusal leaves the flags as they were.
  if (((u32)arg ^ filp->f_flags) & FILE_FL_FASYNC) {
    if (filp->f_op && filp->f_op->fasync) {
      error = filp->f_op->fasync((int)fd, filp, (arg & FILE_FL_FASYNC) != 0);
      if (error < 0) {
        unlock_kernel();
        return error;
      }
    }
  }
  filp->f_flags = ((u32)arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
  unlock_kernel();
  return error;
}

}  // namespace

void set_close_on_exec(unsigned int fd, int flag) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  // A descriptor beyond the sets is ignored.
  if (fd < (unsigned int)files->max_fdset) {
    if (flag)
      set_bit((int)fd, files->close_on_exec->fds_bits);
    else
      clear_bit((int)fd, files->close_on_exec->fds_bits);
  }
  spin_unlock(&files->file_lock);
}

long sys_dup(unsigned int fildes) {
  file* filp = fget(fildes);
  if (!filp) return -EBADF;
  return dupfd(filp, 0);
}

long sys_dup2(unsigned int oldfd, unsigned int newfd) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  file* filp = fcheck_files(files, oldfd);
  // Duplicating an open descriptor onto itself changes nothing, not even close-on-exec.
  if (!filp || oldfd == newfd || newfd >= nofile_limit()) {
    spin_unlock(&files->file_lock);
    return filp && oldfd == newfd ? (long)newfd : -EBADF;
  }
  // The reference is taken before expand_files can drop the lock; otherwise a close of oldfd in
  // that gap could free the file.
  get_file(filp);
  int grew = expand_files(files, (int)newfd);
  // The array is read only after the growth, which may have replaced it.
  file* tofree = grew < 0 ? nullptr : files->fd[newfd];
  // A slot an open has reserved and not yet filled is not to be taken from it.
  if (grew < 0 || (!tofree && test_bit((int)newfd, files->open_fds->fds_bits))) {
    spin_unlock(&files->file_lock);
    fput(filp);
    return grew < 0 ? grew : -EBUSY;
  }
  files->fd[newfd] = filp;
  set_bit((int)newfd, files->open_fds->fds_bits);
  clear_bit((int)newfd, files->close_on_exec->fds_bits);
  spin_unlock(&files->file_lock);
  // Closing may sleep, so the replaced file is closed after the lock is released.
  if (tofree) filp_close(tofree, files);
  return newfd;
}

long generic_file_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg, file* filp) {
  switch (cmd) {
    case FCNTL_DUPFD:
      // dupfd uses up a reference, and sys_fcntl still drops its own afterwards.
      get_file(filp);
      return dupfd(filp, (unsigned int)arg);
    case FCNTL_GETFD: {
      files_struct* files = current->files;
      spin_lock(&files->file_lock);
      long set = fd < (unsigned int)files->max_fdset && test_bit((int)fd, files->close_on_exec->fds_bits);
      spin_unlock(&files->file_lock);
      return set;
    }
    case FCNTL_SETFD:
      set_close_on_exec(fd, (int)(arg & FD_CLOEXEC_BIT));
      return 0;
    case FCNTL_GETFL: return filp->f_flags;
    case FCNTL_SETFL: return setfl(fd, filp, arg);
    case FCNTL_GETLK: return fcntl_getlk(filp, reinterpret_cast<flock*>(arg));
    case FCNTL_SETLK:
    case FCNTL_SETLKW: return fcntl_setlk(filp, cmd, reinterpret_cast<flock*>(arg));
    // Replaces an owner already set, whereas fcntl_dirnotify leaves one in place.
    case FCNTL_SETOWN: return f_setown(filp, arg, 1);
    case FCNTL_GETOWN: return filp->f_owner.pid;
    case FCNTL_SETSIG:
      // 0 is accepted and goes back to plain SIGIO without a siginfo record.
      if (arg > _NSIG) return -EINVAL;
      filp->f_owner.signum = (s32)arg;
      return 0;
    case FCNTL_GETSIG: return filp->f_owner.signum;
    case FCNTL_SETLEASE: return fcntl_setlease(fd, filp, (long)arg);
    case FCNTL_GETLEASE: return fcntl_getlease(filp);
    case FCNTL_NOTIFY: return fcntl_dirnotify((int)fd, filp, arg);
    default: return -EINVAL;
  }
}
EXPORT_SYMBOL(generic_file_fcntl);

long do_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg, file* filp) {
  // A file with its own fcntl handler gets every command that arrives here, with no fallback to
  // the generic code.
  if (filp->f_op && filp->f_op->fcntl) return filp->f_op->fcntl((int)fd, cmd, arg, filp);
  return generic_file_fcntl(fd, cmd, arg, filp);
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  file* filp = fget(fd);
  if (!filp) return -EBADF;
  long err = do_fcntl(fd, cmd, arg, filp);
  fput(filp);
  return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
  file* filp = fget(fd);
  if (!filp) return -EBADF;
  long err;
  // The 64-bit lock commands are taken out first, so a file's own handler does not see them
  // through this call.
  switch (cmd) {
    case FCNTL_GETLK64: err = fcntl_getlk64(filp, reinterpret_cast<flock64*>(arg)); break;
    case FCNTL_SETLK64:
    case FCNTL_SETLKW64: err = fcntl_setlk64(filp, cmd, reinterpret_cast<flock64*>(arg)); break;
    default: err = do_fcntl(fd, cmd, arg, filp); break;
  }
  fput(filp);
  return err;
}

}  // namespace tavro
