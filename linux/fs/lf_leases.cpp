// lf_leases: leases on open regular files. A holder is told by SIGIO before another open (a
// writing one for a read lease, any for a write lease) or a truncation goes on, and has the
// grace period to release or downgrade its lease; the opener waits for that, or for the
// deadline, when the kernel does it itself. Leases are lock records at the head of the
// inode's list, under the big kernel lock.
#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/fcntl.h"
#include "linux/fs.h"
#include "linux/fs/lf_locks_internal.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/smp_lock.h"
#include "linux/time.h"
#include "os2/qvcurrent.h"

#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

// The settings "leases-enable" and "lease-break-time" (seconds; 0 or less: no deadline).
int leases_enable = 1;
int lease_break_time = 45;

namespace {

constexpr unsigned long kHz = 310;

// A lease record of the current task for the file (null: a breaker's): 0, -ENOMEM, -EINVAL.
int lease_alloc(file* filp, long type, file_lock** flp) {
  file_lock* fl = locks_alloc_lock();
  if (!fl) return -ENOMEM;
  fl->fl_owner = current->files;
  fl->fl_pid = posix_owner_key();
  fl->fl_file = filp;
  fl->fl_flags = FL_LEASE;
  if (locks_assign_type(fl, type)) {
    locks_free_lock(fl);
    return -EINVAL;
  }
  fl->fl_start = 0;
  fl->fl_end = OFFSET_MAX;
  *flp = fl;
  return 0;
}

bool due(unsigned long deadline) { return (long)(jiffies - deadline) >= 0; }

// Breaks whose deadline has passed are done: the lease goes, or is a read lease.
void time_out_leases(inode* inode) {
  file_lock** before = &inode->i_flock;
  file_lock* fl;
  while ((fl = *before) != nullptr && IS_LEASE(fl) && (fl->fl_type & F_INPROGRESS)) {
    if (!fl->fl_break_time || !due(fl->fl_break_time)) {
      before = &fl->fl_next;
      continue;
    }
    printk("<6>lease broken - owner pid = %d\n", (int)fl->fl_pid);
    int type = fl->fl_type & ~F_INPROGRESS;
    lease_modify(before, type);
    if (type != FCNTL_UNLCK) before = &fl->fl_next;
  }
}

// Marks the task, joins the queue and sleeps (timeout 0: without limit): the ticks left, or
// -ERESTARTSYS with a signal pending. Called under the big kernel lock, which the sleep lets go.
long interruptible_sleep_on_locked(wait_queue_head_t* q, long timeout) {
  DECLARE_WAITQUEUE(wait, current);
  long result = 0;
  __set_current_state(TASK_INTERRUPTIBLE);
  add_wait_queue(q, &wait);
  if (timeout == 0) schedule();
  else result = schedule_timeout(timeout);
  if (signal_pending(current)) result = -ERESTARTSYS;
  remove_wait_queue(q, &wait);
  __set_current_state(TASK_RUNNING);
  return result;
}

long locks_block_on_timeout(file_lock* blocker, file_lock* waiter, long timeout) {
  locks_insert_block(blocker, waiter);
  long result = interruptible_sleep_on_locked(&waiter->fl_wait, timeout);
  locks_delete_block(waiter);
  return result;
}

}  // namespace

int lease_modify(file_lock** before, int arg) {
  file_lock* fl = *before;
  int error = locks_assign_type(fl, arg);
  if (error) return error;
  locks_wake_up_blocks(fl);
  if (arg == FCNTL_UNLCK) {
    file* filp = fl->fl_file;
    f_delown(filp);
    filp->f_owner.signum = 0;
    locks_delete_lock(before);
  }
  return 0;
}

int fcntl_setlease(unsigned int fd, file* filp, long arg) {
  dentry* dentry = filp->f_dentry;
  inode* inode = dentry->d_inode;
  if (current->fsuid != inode->i_uid && !capable(CAP_LEASE)) return -EACCES;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  file_lock** before;
  file_lock** mine = nullptr;
  file_lock* fl;
  int readers = 0, write_pending = 0;
  lock_kernel();
  time_out_leases(inode);
  int error = -EAGAIN;
  if (arg == FCNTL_WRLCK && (atomic_read(&dentry->d_count) > 1 || atomic_read(&inode->i_count) > 1)) goto out;
  for (before = &inode->i_flock; (fl = *before) != nullptr && IS_LEASE(fl); before = &fl->fl_next) {
    if (fl->fl_file == filp) {
      mine = before;
      continue;
    }
    if (fl->fl_type == (F_INPROGRESS | FCNTL_UNLCK)) write_pending++;
    else readers++;
  }
  if ((arg == FCNTL_RDLCK && write_pending) || (arg == FCNTL_WRLCK && readers + write_pending)) goto out;
  if (mine) {
    error = lease_modify(mine, (int)arg);
    goto out;
  }
  error = 0;
  if (arg == FCNTL_UNLCK) goto out;
  error = -EINVAL;
  if (!leases_enable) goto out;
  error = lease_alloc(filp, arg, &fl);
  if (error) goto out;
  error = fasync_helper((int)fd, filp, 1, &fl->fl_fasync);
  if (error < 0) {
    locks_free_lock(fl);
    goto out;
  }
  locks_insert_lock(before, fl);
  // An uncaptured OS/2 caller's task ends with its call, and its pid is given again later: as
  // the file's owner it would have a break signal whoever has that pid then. Such a holder is
  // never told (unless it names an owner itself).
  error = QV_os2_caller_key(current) ? 0 : f_setown(filp, (unsigned long)current->pid, 0);
out:
  unlock_kernel();
  return error;
}

int fcntl_getlease(file* filp) {
  inode* inode = filp->f_dentry->d_inode;
  int type = FCNTL_UNLCK;
  lock_kernel();
  time_out_leases(inode);
  for (file_lock* fl = inode->i_flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
    if (fl->fl_file == filp) {
      type = fl->fl_type & ~F_INPROGRESS;
      break;
    }
  }
  unlock_kernel();
  return type;
}

// The breaker's record is had before the big kernel lock; every way out lets go of the lock
// and frees it.
int __break_lease(inode* inode, unsigned int mode) {
  file_lock* new_fl = nullptr;
  int alloc_err = lease_alloc(nullptr, (mode & FILE_MODE_WRITE) ? FCNTL_WRLCK : FCNTL_RDLCK, &new_fl);
  int error = 0;
  bool mine = false;
  int future;
  unsigned long break_time;
  lock_kernel();
  time_out_leases(inode);
  file_lock* flock = inode->i_flock;
  file_lock* fl;
  if (!flock || !IS_LEASE(flock)) goto out;
  for (fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next)
    if (fl->fl_owner == current->files) mine = true;
  if (mode & FILE_MODE_WRITE) future = F_INPROGRESS | FCNTL_UNLCK;
  else if (flock->fl_type & F_INPROGRESS) future = flock->fl_type;
  else if (flock->fl_type & FCNTL_WRLCK) future = F_INPROGRESS | FCNTL_RDLCK;
  else goto out;
  if (alloc_err && !mine && !(mode & FILE_FL_NONBLOCK)) {
    error = alloc_err;
    goto out;
  }
  break_time = 0;
  if (lease_break_time > 0) {
    break_time = jiffies + (unsigned long)lease_break_time * kHz;
    if (!break_time) break_time = 1;
  }
  for (fl = flock; fl && IS_LEASE(fl); fl = fl->fl_next) {
    if (fl->fl_type != future) {
      fl->fl_type = (u8)future;
      fl->fl_break_time = break_time;
      kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
    }
  }
  if (mine || (mode & FILE_FL_NONBLOCK)) {
    error = -EWOULDBLOCK;
    goto out;
  }
  for (;;) {
    // The wait is never negative: a deadline already due waits one tick for time_out_leases.
    long timeout = 0;
    if (flock->fl_break_time) {
      long left = (long)(flock->fl_break_time - jiffies);
      timeout = left > 0 ? left : 1;
    }
    long result = locks_block_on_timeout(flock, new_fl, timeout);
    if (result < 0) {
      error = (int)result;
      break;
    }
    if (result == 0) time_out_leases(inode);
    // Wait for the first lease still breaking.
    for (flock = inode->i_flock; flock && IS_LEASE(flock); flock = flock->fl_next)
      if (flock->fl_type & F_INPROGRESS) break;
    if (!flock || !IS_LEASE(flock)) break;
  }
out:
  unlock_kernel();
  if (!alloc_err) locks_free_lock(new_fl);
  return error;
}
EXPORT_SYMBOL(__break_lease);

void lease_get_mtime(inode* inode, timespec* time) {
  file_lock* flock = inode->i_flock;
  if (flock && IS_LEASE(flock) && (flock->fl_type & FCNTL_WRLCK)) *time = current_kernel_time();
  else *time = inode->i_mtime;
}
EXPORT_SYMBOL(lease_get_mtime);

}  // namespace tavro
