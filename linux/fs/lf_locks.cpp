// lf_locks: POSIX byte-range locks and flock locks. Every inode keeps its locks on i_flock;
// a request in the way of another owner's lock waits on its own record, queued on that lock,
// and a wait that would close a cycle of owners is refused. Mandatory locking makes reads,
// writes and truncations test the range. All of it is guarded by the big kernel lock.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/dcache.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs/lf_locks_internal.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"

// The lists are walked through the addresses of their packed link fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

LIST_HEAD(file_lock_list);
EXPORT_SYMBOL(file_lock_list);

namespace {

constexpr const char* kModule = "lf_locks";

// Every waiting request, flock or POSIX, newest first.
LIST_HEAD(blocked_list);
kmem_cache_t* filelock_cache;

bool mandatory_lock(const inode* inode) {
  return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

void init_once(void* object, kmem_cache_t*, unsigned long flags) {
  if (flags & SLAB_CTOR_CONSTRUCTOR) locks_init_lock(static_cast<file_lock*>(object));
}

bool locks_conflict(const file_lock* caller, const file_lock* sys) {
  return sys->fl_type == FCNTL_WRLCK || caller->fl_type == FCNTL_WRLCK;
}

bool locks_overlap(const file_lock* a, const file_lock* b) {
  return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool posix_same_owner(const file_lock* a, const file_lock* b) {
  return a->fl_owner == b->fl_owner && a->fl_pid == b->fl_pid;
}

bool posix_locks_conflict(const file_lock* caller, const file_lock* sys) {
  if (!IS_POSIX(sys) || posix_same_owner(caller, sys)) return false;
  if (!locks_overlap(caller, sys)) return false;
  return locks_conflict(caller, sys);
}

bool flock_locks_conflict(const file_lock* caller, const file_lock* sys) {
  if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file) return false;
  if ((caller->fl_type & FLOCK_MAND) || (sys->fl_type & FLOCK_MAND)) return false;
  return locks_conflict(caller, sys);
}

// Sleeps until the request is no longer queued on a blocker: 0, or -ERESTARTSYS on a signal
// (the request may still be queued then). The state is set before each look, so a wake-up
// between the queueing and the sleep is not lost.
int wait_unblocked(file_lock* fl) {
  DEFINE_WAIT(wait);
  int error = 0;
  for (;;) {
    prepare_to_wait(&fl->fl_wait, &wait, TASK_INTERRUPTIBLE);
    if (!fl->fl_next) break;
    if (signal_pending(current)) {
      error = -ERESTARTSYS;
      break;
    }
    schedule();
  }
  finish_wait(&fl->fl_wait, &wait);
  return error;
}

void delete_block_locked(file_lock* fl) {
  lock_kernel();
  locks_delete_block(fl);
  unlock_kernel();
}

// The position a whence counts from; false for an unknown whence.
bool whence_base(file* filp, int whence, loff_t* base) {
  switch (whence) {
    case 0: *base = 0; return true;
    case 1: *base = filp->f_pos; return true;
    case 2: *base = i_size_read(filp->f_dentry->d_inode); return true;
    default: return false;
  }
}

void posix_request(file* filp, file_lock* fl) {
  fl->fl_owner = current->files;
  fl->fl_pid = posix_owner_key();
  fl->fl_file = filp;
  fl->fl_flags = FL_POSIX;
  fl->fl_notify = fl->fl_insert = fl->fl_remove = nullptr;
}

// The 32-bit record in the 32-bit arithmetic of its ABI: sums wrap, and a wrapped end is
// seen by its sign.
int flock_to_posix_lock(file* filp, file_lock* fl, const flock* l) {
  loff_t base;
  if (!whence_base(filp, l->l_whence, &base)) return -EINVAL;
  u32 ustart = (u32)base + (u32)l->l_start;
  u32 uend = ustart + (u32)l->l_len - 1;
  if (l->l_len < 0) {
    uend = ustart - 1;
    ustart += (u32)l->l_len;
  }
  s32 start = (s32)ustart, end = (s32)uend;
  if (start < 0) return -EINVAL;
  if (l->l_len > 0 && end < 0) return -EOVERFLOW;
  fl->fl_start = start;
  fl->fl_end = l->l_len == 0 ? OFFSET_MAX : end;
  posix_request(filp, fl);
  return locks_assign_type(fl, (u16)l->l_type);
}

int flock64_to_posix_lock(file* filp, file_lock* fl, const flock64* l) {
  loff_t base;
  if (!whence_base(filp, l->l_whence, &base)) return -EINVAL;
  s64 start = (s64)((u64)base + (u64)l->l_start);
  if (start < 0 || l->l_len < 0) return -EINVAL;
  s64 end = (s64)((u64)start + (u64)l->l_len - 1);
  if (l->l_len > 0 && end < 0) return -EOVERFLOW;
  fl->fl_start = start;
  fl->fl_end = l->l_len == 0 ? OFFSET_MAX : end;
  posix_request(filp, fl);
  return locks_assign_type(fl, (u16)l->l_type);
}

// The core of POSIX locking. The two spare records are had before the big kernel lock, so
// nothing allocates under it.
int __posix_lock_file(inode* inode, file_lock* request) {
  file_lock* new_fl = locks_alloc_lock();
  file_lock* new_fl2 = locks_alloc_lock();
  file_lock* left = nullptr;
  file_lock* right = nullptr;
  file_lock* fl;
  file_lock** before;
  bool added = false;
  int error;
  lock_kernel();
  if (request->fl_type != FCNTL_UNLCK) {
    for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
      if (!posix_locks_conflict(request, fl)) continue;
      error = -EAGAIN;
      if (!(request->fl_flags & FL_SLEEP)) goto out;
      error = -EDEADLK;
      if (posix_locks_deadlock(request, fl)) goto out;
      error = -EAGAIN;
      locks_insert_block(fl, request);
      goto out;
    }
  }
  error = 0;
  if (request->fl_flags & FL_ACCESS) goto out;
  error = -ENOLCK;
  if (!new_fl || !new_fl2) goto out;

  before = &inode->i_flock;
  while ((fl = *before) != nullptr && (!IS_POSIX(fl) || !posix_same_owner(request, fl))) before = &fl->fl_next;
  // The owner's run, in ascending start order.
  while ((fl = *before) != nullptr && IS_POSIX(fl) && posix_same_owner(request, fl)) {
    if (request->fl_type == fl->fl_type) {
      // Adjacent or overlapping locks of one type merge. Both tests subtract from a start
      // (never negative), so a request to the end of the file cannot wrap.
      if (fl->fl_end < request->fl_start - 1) goto next_lock;
      if (fl->fl_start - 1 > request->fl_end) break;
      if (fl->fl_start > request->fl_start) fl->fl_start = request->fl_start;
      else request->fl_start = fl->fl_start;
      if (fl->fl_end < request->fl_end) fl->fl_end = request->fl_end;
      else request->fl_end = fl->fl_end;
      if (added) {
        locks_delete_lock(before);
        continue;
      }
      request = fl;
      added = true;
    } else {
      if (fl->fl_end < request->fl_start) goto next_lock;
      if (fl->fl_start > request->fl_end) break;
      if (request->fl_type == FCNTL_UNLCK) added = true;
      if (fl->fl_start < request->fl_start) left = fl;
      if (fl->fl_end > request->fl_end) {
        right = fl;
        break;
      }
      if (fl->fl_start >= request->fl_start) {
        if (added) {
          locks_delete_lock(before);
          continue;
        }
        locks_wake_up_blocks(fl);
        fl->fl_start = request->fl_start;
        fl->fl_end = request->fl_end;
        fl->fl_type = request->fl_type;
        fl->fl_u = request->fl_u;
        request = fl;
        added = true;
      }
    }
  next_lock:
    before = &fl->fl_next;
  }

  error = 0;
  if (!added) {
    if (request->fl_type == FCNTL_UNLCK) goto out;
    locks_copy_lock(new_fl, request);
    locks_insert_lock(before, new_fl);
    new_fl = nullptr;
  }
  if (right) {
    if (left == right) {
      // The request splits one lock: its copy is the left piece.
      left = new_fl2;
      new_fl2 = nullptr;
      locks_copy_lock(left, right);
      locks_insert_lock(before, left);
    }
    right->fl_start = request->fl_end + 1;
    locks_wake_up_blocks(right);
  }
  if (left) {
    left->fl_end = request->fl_start - 1;
    locks_wake_up_blocks(left);
  }
out:
  unlock_kernel();
  if (new_fl) locks_free_lock(new_fl);
  if (new_fl2) locks_free_lock(new_fl2);
  return error;
}

// POSIX requests of a record, waiting while the command says so.
int posix_set(file* filp, unsigned int cmd, bool waits, file_lock* fl, int type) {
  inode* inode = filp->f_dentry->d_inode;
  if (waits) fl->fl_flags |= FL_SLEEP;
  if (type == FCNTL_RDLCK && !(filp->f_mode & FILE_MODE_READ)) return -EBADF;
  if (type == FCNTL_WRLCK && !(filp->f_mode & FILE_MODE_WRITE)) return -EBADF;
  if (filp->f_op && filp->f_op->lock) {
    int error = filp->f_op->lock(filp, (int)cmd, fl);
    if (error < 0) return error;
  }
  for (;;) {
    int error = __posix_lock_file(inode, fl);
    if (error != -EAGAIN || !waits) return error;
    error = wait_unblocked(fl);
    if (!error) continue;
    delete_block_locked(fl);
    return error;
  }
}

bool shared_writable_mapping(file* filp) {
  inode* inode = filp->f_dentry->d_inode;
  return mandatory_lock(inode) && !list_empty(&filp->f_mapping->i_mmap_shared);
}

// What F_GETLK answers about a conflicting lock, read under the big kernel lock.
struct lock_seen {
  bool found;
  u8 type;
  u32 pid;
  loff_t start, end;
};

int posix_get(file* filp, unsigned int cmd, file_lock* request, lock_seen* seen) {
  *seen = {};
  lock_kernel();
  file_lock* fl;
  int error = 0;
  if (filp->f_op && filp->f_op->lock) {
    error = filp->f_op->lock(filp, (int)cmd, request);
    if (error < 0) goto out;
    if (error == 1) fl = posix_test_lock(filp, request);
    else fl = request->fl_type == FCNTL_UNLCK ? nullptr : request;
    error = 0;
  } else {
    fl = posix_test_lock(filp, request);
  }
  if (fl) *seen = {true, fl->fl_type, fl->fl_pid, fl->fl_start, fl->fl_end};
out:
  unlock_kernel();
  return error;
}

// flock's record for the operation: F_*LCK, or a share mode's bits.
int flock_make_lock(file* filp, file_lock** lock, unsigned int cmd) {
  int type;
  if (cmd & FLOCK_MAND) type = (int)(cmd & (FLOCK_MAND | FLOCK_READ | FLOCK_WRITE));
  else if (cmd == FLOCK_SH) type = FCNTL_RDLCK;
  else if (cmd == FLOCK_EX) type = FCNTL_WRLCK;
  else if (cmd == FLOCK_UN) type = FCNTL_UNLCK;
  else return -EINVAL;
  file_lock* fl = locks_alloc_lock();
  if (!fl) return -ENOMEM;
  fl->fl_file = filp;
  fl->fl_pid = current->tgid;
  fl->fl_flags = FL_FLOCK;
  fl->fl_type = (u8)type;
  fl->fl_end = OFFSET_MAX;
  *lock = fl;
  return 0;
}

int flock_lock_file(file* filp, file_lock* new_fl) {
  inode* inode = filp->f_dentry->d_inode;
  file_lock** before;
  file_lock* fl;
  bool found = false;
  int error = 0;
  lock_kernel();
  for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
    if (IS_POSIX(fl)) break;
    if (IS_LEASE(fl) || fl->fl_file != filp) continue;
    if (new_fl->fl_type == fl->fl_type) goto out;
    found = true;
    locks_delete_lock(before);
    break;
  }
  unlock_kernel();
  if (new_fl->fl_type == FCNTL_UNLCK) return 0;
  // A conversion let go of its lock: a waiter may take it first.
  if (found) cond_resched();
  lock_kernel();
  for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
    if (IS_POSIX(fl)) break;
    if (IS_LEASE(fl)) continue;
    if (!flock_locks_conflict(new_fl, fl)) continue;
    error = -EAGAIN;
    if (new_fl->fl_flags & FL_SLEEP) locks_insert_block(fl, new_fl);
    goto out;
  }
  locks_insert_lock(&inode->i_flock, new_fl);
out:
  unlock_kernel();
  return error;
}

// One line of the report into out (room for any line): its length.
int lock_get_status(char* out, int room, file_lock* fl, int id, const char* pfx) {
  inode* inode = fl->fl_file ? fl->fl_file->f_dentry->d_inode : nullptr;
  int n = snprintf(out, room, "%d:%s ", id, pfx);
  if (IS_POSIX(fl)) {
    n += snprintf(out + n, room - n, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
                  !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
  } else if (IS_FLOCK(fl)) {
    n += snprintf(out + n, room - n, "%s", (fl->fl_type & FLOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
  } else if (IS_LEASE(fl)) {
    n += snprintf(out + n, room - n, "LEASE  %s",
                  (fl->fl_type & F_INPROGRESS) ? "BREAKING  " : fl->fl_file ? "ACTIVE    " : "BREAKER   ");
  } else {
    n += snprintf(out + n, room - n, "UNKNOWN UNKNOWN  ");
  }
  const char* mode;
  if (fl->fl_type & FLOCK_MAND) {
    bool r = fl->fl_type & FLOCK_READ, w = fl->fl_type & FLOCK_WRITE;
    mode = r && w ? "RW   " : r ? "READ " : w ? "WRITE" : "NONE ";
  } else if (fl->fl_type & F_INPROGRESS) {
    mode = (fl->fl_type & FCNTL_UNLCK) ? "UNLCK" : "READ ";
  } else {
    mode = (fl->fl_type & FCNTL_WRLCK) ? "WRITE" : "READ ";
  }
  n += snprintf(out + n, room - n, "%s ", mode);
  if (inode) {
    dev_t dev = inode->i_sb->s_dev;
    n += snprintf(out + n, room - n, "%d %02x:%02x:%ld ", (int)fl->fl_pid, MAJOR(dev), MINOR(dev),
                  (long)inode->i_ino);
  } else {
    n += snprintf(out + n, room - n, "%d <none>:0 ", (int)fl->fl_pid);
  }
  if (IS_POSIX(fl)) {
    if (fl->fl_end == OFFSET_MAX) n += snprintf(out + n, room - n, "%Ld EOF\n", fl->fl_start);
    else n += snprintf(out + n, room - n, "%Ld %Ld\n", fl->fl_start, fl->fl_end);
  } else {
    n += snprintf(out + n, room - n, "0 EOF\n");
  }
  return n < room ? n : room - 1;
}

// The report's window: the part of each line at or after offset, up to offset + length.
struct report_window {
  char* out;
  loff_t pos, offset, limit;
  int kept;

  // False once the window is full.
  bool add(const char* line, int len) {
    loff_t from = pos, to = pos + len;
    pos = to;
    if (to > offset) {
      loff_t first = from < offset ? offset - from : 0;
      loff_t last = to < limit ? len : limit - from;
      for (loff_t i = first; i < last; i++) out[kept++] = line[i];
    }
    return pos < limit;
  }
};

}  // namespace

// ---- records ----

void locks_init_lock(file_lock* fl) {
  INIT_LIST_HEAD(&fl->fl_link);
  INIT_LIST_HEAD(&fl->fl_block);
  init_waitqueue_head(&fl->fl_wait);
  fl->fl_next = nullptr;
  fl->fl_fasync = nullptr;
  fl->fl_owner = nullptr;
  fl->fl_pid = 0;
  fl->fl_file = nullptr;
  fl->fl_flags = 0;
  fl->fl_type = 0;
  fl->fl_start = fl->fl_end = 0;
  fl->fl_notify = nullptr;
  fl->fl_insert = nullptr;
  fl->fl_remove = nullptr;
  fl->fl_break_time = 0;
  fl->fl_u = {};
}
EXPORT_SYMBOL(locks_init_lock);

// Each record starts clean: a reused one keeps no owner, routine or SIGIO list of its last use.
file_lock* locks_alloc_lock(void) {
  auto* fl = static_cast<file_lock*>(kmem_cache_alloc(filelock_cache, SLAB_KERNEL));
  if (fl) locks_init_lock(fl);
  return fl;
}

void locks_free_lock(file_lock* fl) {
  if (!fl) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (waitqueue_active(&fl->fl_wait)) panic("Attempting to free lock with active wait queue");
  if (!list_empty(&fl->fl_block)) panic("Attempting to free lock with active block list");
  if (!list_empty(&fl->fl_link)) panic("Attempting to free lock on active lock list");
  kmem_cache_free(filelock_cache, fl);
}

void locks_copy_lock(file_lock* new_fl, file_lock* fl) {
  new_fl->fl_owner = fl->fl_owner;
  new_fl->fl_pid = fl->fl_pid;
  new_fl->fl_file = fl->fl_file;
  new_fl->fl_flags = fl->fl_flags;
  new_fl->fl_type = fl->fl_type;
  new_fl->fl_start = fl->fl_start;
  new_fl->fl_end = fl->fl_end;
  new_fl->fl_notify = fl->fl_notify;
  new_fl->fl_insert = fl->fl_insert;
  new_fl->fl_remove = fl->fl_remove;
  new_fl->fl_u = fl->fl_u;
}
EXPORT_SYMBOL(locks_copy_lock);

int locks_assign_type(file_lock* fl, long type) {
  if (type != FCNTL_RDLCK && type != FCNTL_WRLCK && type != FCNTL_UNLCK) return -EINVAL;
  fl->fl_type = (u8)type;
  return 0;
}

u32 posix_owner_key(void) {
  u32 key = QV_os2_caller_key(current);
  return key ? key : (u32)current->tgid;
}

// ---- lists ----

void locks_insert_lock(file_lock** pos, file_lock* fl) {
  list_add(&fl->fl_link, &file_lock_list);
  fl->fl_next = *pos;
  *pos = fl;
  if (fl->fl_insert) fl->fl_insert(fl);
}

void locks_delete_lock(file_lock** pos) {
  file_lock* fl = *pos;
  *pos = fl->fl_next;
  fl->fl_next = nullptr;
  list_del_init(&fl->fl_link);
  fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
  if (fl->fl_fasync) {
    printk("<3>locks_delete_lock: fasync == %p\n", fl->fl_fasync);
    fl->fl_fasync = nullptr;
  }
  if (fl->fl_remove) fl->fl_remove(fl);
  locks_wake_up_blocks(fl);
  locks_free_lock(fl);
}

void locks_delete_block(file_lock* waiter) {
  list_del_init(&waiter->fl_block);
  list_del_init(&waiter->fl_link);
  waiter->fl_next = nullptr;
}

void locks_insert_block(file_lock* blocker, file_lock* waiter) {
  if (!list_empty(&waiter->fl_block)) {
    printk("<3>locks_insert_block: removing duplicated lock (pid=%d %Ld-%Ld type=%d)\n", (int)waiter->fl_pid,
           waiter->fl_start, waiter->fl_end, waiter->fl_type);
    locks_delete_block(waiter);
  }
  list_add_tail(&waiter->fl_block, &blocker->fl_block);
  waiter->fl_next = blocker;
  list_add(&waiter->fl_link, &blocked_list);
}

void locks_wake_up_blocks(file_lock* blocker) {
  while (!list_empty(&blocker->fl_block)) {
    file_lock* waiter = list_entry(blocker->fl_block.next, file_lock, fl_block);
    locks_delete_block(waiter);
    if (waiter->fl_notify) waiter->fl_notify(waiter);
    else wake_up(&waiter->fl_wait);
  }
}

// ---- POSIX locks ----

int posix_lock_file(file* filp, file_lock* fl) { return __posix_lock_file(filp->f_dentry->d_inode, fl); }
EXPORT_SYMBOL(posix_lock_file);

file_lock* posix_test_lock(file* filp, file_lock* fl) {
  lock_kernel();
  file_lock* cfl;
  for (cfl = filp->f_dentry->d_inode->i_flock; cfl; cfl = cfl->fl_next) {
    if (IS_POSIX(cfl) && posix_locks_conflict(cfl, fl)) break;
  }
  unlock_kernel();
  return cfl;
}
EXPORT_SYMBOL(posix_test_lock);

// Follows, from the blocker's owner, the lock that owner's waiting request waits for. An owner
// may wait with more than one request (threads of one program share it), so a cycle that
// does not pass through the requester can exist: a walk longer than the waiting requests
// went round one, and answers 0 instead of looping for ever.
int posix_locks_deadlock(file_lock* caller_fl, file_lock* block_fl) {
  u32 waiting = 0;
  list_head* tmp;
  list_for_each(tmp, &blocked_list) waiting++;
  for (u32 steps = 0; steps <= waiting; steps++) {
    if (posix_same_owner(caller_fl, block_fl)) return 1;
    file_lock* next = nullptr;
    list_for_each(tmp, &blocked_list) {
      file_lock* fl = list_entry(tmp, file_lock, fl_link);
      if (IS_POSIX(fl) && posix_same_owner(fl, block_fl)) {
        next = fl->fl_next;
        break;
      }
    }
    if (!next) return 0;
    block_fl = next;
  }
  return 0;
}
EXPORT_SYMBOL(posix_locks_deadlock);

void posix_block_lock(file_lock* blocker, file_lock* waiter) {
  lock_kernel();
  locks_insert_block(blocker, waiter);
  unlock_kernel();
}
EXPORT_SYMBOL(posix_block_lock);

void posix_unblock_lock(file* filp, file_lock* waiter) {
  lock_kernel();
  if (waiter->fl_next) {
    locks_delete_block(waiter);
    unlock_kernel();
    return;
  }
  unlock_kernel();
  // Granted meanwhile: the range goes again.
  waiter->fl_type = FCNTL_UNLCK;
  posix_lock_file(filp, waiter);
}
EXPORT_SYMBOL(posix_unblock_lock);

namespace {

int flock_to_posix(file* filp, file_lock* fl, const flock* l) { return flock_to_posix_lock(filp, fl, l); }
int flock_to_posix(file* filp, file_lock* fl, const flock64* l) { return flock64_to_posix_lock(filp, fl, l); }

// F_SETLK and F_SETLKW of either record.
template <typename Rec>
int setlk(file* filp, unsigned int cmd, bool waits, Rec* l) {
  file_lock* fl = locks_alloc_lock();
  if (!fl) return -ENOLCK;
  Rec user;
  int error = -EFAULT;
  if (copy_from_user(&user, l, sizeof user)) goto out;
  error = -EAGAIN;
  if (shared_writable_mapping(filp)) goto out;
  error = flock_to_posix(filp, fl, &user);
  if (error) goto out;
  error = posix_set(filp, cmd, waits, fl, user.l_type);
out:
  locks_free_lock(fl);
  return error;
}

// F_GETLK of either record; the 32-bit one cannot show a lock beyond 2 GB.
template <typename Rec>
int getlk(file* filp, Rec* l, bool small) {
  Rec user;
  if (copy_from_user(&user, l, sizeof user)) return -EFAULT;
  if (user.l_type != FCNTL_RDLCK && user.l_type != FCNTL_WRLCK) return -EINVAL;
  file_lock request;
  locks_init_lock(&request);
  int error = flock_to_posix(filp, &request, &user);
  if (error) return error;
  lock_seen seen;
  error = posix_get(filp, FCNTL_GETLK, &request, &seen);
  if (error) return error;
  user.l_type = FCNTL_UNLCK;
  if (seen.found) {
    user.l_pid = (s32)seen.pid;
    if (small && seen.start > 0x7FFFFFFF) return -EOVERFLOW;
    if (small && seen.end != OFFSET_MAX && seen.end > 0x7FFFFFFF) return -EOVERFLOW;
    user.l_start = (decltype(user.l_start))seen.start;
    user.l_len = (decltype(user.l_len))(seen.end == OFFSET_MAX ? 0 : seen.end - seen.start + 1);
    user.l_whence = 0;
    user.l_type = seen.type;
  }
  return copy_to_user(l, &user, sizeof user) ? -EFAULT : 0;
}

}  // namespace

int fcntl_setlk(file* filp, unsigned int cmd, flock* l) { return setlk(filp, cmd, cmd == FCNTL_SETLKW, l); }
int fcntl_setlk64(file* filp, unsigned int cmd, flock64* l) { return setlk(filp, cmd, cmd == FCNTL_SETLKW64, l); }
int fcntl_getlk(file* filp, flock* l) { return getlk(filp, l, true); }
int fcntl_getlk64(file* filp, flock64* l) { return getlk(filp, l, false); }

// ---- mandatory locking ----

int locks_mandatory_locked(inode* inode) {
  fl_owner_t owner = current->files;
  lock_kernel();
  file_lock* fl;
  for (fl = inode->i_flock; fl; fl = fl->fl_next) {
    if (IS_POSIX(fl) && fl->fl_owner != owner) break;
  }
  unlock_kernel();
  return fl ? -EAGAIN : 0;
}

int locks_mandatory_area(int read_write, inode* inode, file* filp, loff_t offset, size_t count) {
  file_lock fl;
  locks_init_lock(&fl);
  fl.fl_owner = current->files;
  fl.fl_pid = posix_owner_key();
  fl.fl_file = filp;
  fl.fl_flags = FL_POSIX | FL_ACCESS;
  if (filp && !(filp->f_flags & FILE_FL_NONBLOCK)) fl.fl_flags |= FL_SLEEP;
  fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? FCNTL_WRLCK : FCNTL_RDLCK;
  fl.fl_start = offset;
  fl.fl_end = offset + (loff_t)count - 1;
  for (;;) {
    int error = __posix_lock_file(inode, &fl);
    if (error != -EAGAIN || !(fl.fl_flags & FL_SLEEP)) return error;
    error = wait_unblocked(&fl);
    // Mandatory locking switched off meanwhile ends the wait with 0.
    if (!error && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID) continue;
    delete_block_locked(&fl);
    return error;
  }
}
EXPORT_SYMBOL(locks_mandatory_area);

namespace {

// Reading is forbidden by a POSIX write lock over the range or a share-mode flock lock without
// LOCK_READ; writing by any POSIX lock over it or one without LOCK_WRITE.
int lock_may(inode* inode, loff_t start, unsigned long len, bool write) {
  int result = 1;
  lock_kernel();
  for (file_lock* fl = inode->i_flock; fl; fl = fl->fl_next) {
    if (IS_POSIX(fl)) {
      if (!write && fl->fl_type == FCNTL_RDLCK) continue;
      if (fl->fl_end < start || fl->fl_start > start + (loff_t)len) continue;
    } else if (IS_FLOCK(fl)) {
      if (!(fl->fl_type & FLOCK_MAND) || (fl->fl_type & (write ? FLOCK_WRITE : FLOCK_READ))) continue;
    } else {
      continue;
    }
    result = 0;
    break;
  }
  unlock_kernel();
  return result;
}

}  // namespace

int lock_may_read(inode* inode, loff_t start, unsigned long len) { return lock_may(inode, start, len, false); }
EXPORT_SYMBOL(lock_may_read);

int lock_may_write(inode* inode, loff_t start, unsigned long len) { return lock_may(inode, start, len, true); }
EXPORT_SYMBOL(lock_may_write);

// ---- flock ----

long sys_flock(unsigned int fd, unsigned int cmd) {
  file* filp = fget(fd);
  if (!filp) return -EBADF;
  bool can_sleep = !(cmd & FLOCK_NB);
  cmd &= ~FLOCK_NB;
  file_lock* lock = nullptr;
  int error = -EBADF;
  if (cmd != FLOCK_UN && !(cmd & FLOCK_MAND) && !(filp->f_mode & 3)) goto out;
  error = flock_make_lock(filp, &lock, cmd);
  if (error) goto out;
  if (can_sleep) lock->fl_flags |= FL_SLEEP;
  for (;;) {
    error = flock_lock_file(filp, lock);
    if (error != -EAGAIN || !can_sleep) break;
    error = wait_unblocked(lock);
    if (!error) continue;
    delete_block_locked(lock);
    break;
  }
  // An inserted record is the inode's now.
  if (list_empty(&lock->fl_link)) locks_free_lock(lock);
out:
  fput(filp);
  return error;
}

// ---- clean-up ----

void locks_remove_posix(file* filp, fl_owner_t owner) {
  inode* inode = filp->f_dentry->d_inode;
  if (!inode->i_flock) return;
  if (filp->f_op && filp->f_op->lock) {
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = owner;
    fl.fl_pid = posix_owner_key();
    fl.fl_file = filp;
    fl.fl_flags = FL_POSIX;
    fl.fl_type = FCNTL_UNLCK;
    fl.fl_end = OFFSET_MAX;
    filp->f_op->lock(filp, FCNTL_SETLK, &fl);
  }
  lock_kernel();
  file_lock** before = &inode->i_flock;
  while (file_lock* fl = *before) {
    // By the table alone: every owner of the table loses its locks on the inode.
    if (IS_POSIX(fl) && fl->fl_owner == owner) {
      locks_delete_lock(before);
      continue;
    }
    before = &fl->fl_next;
  }
  unlock_kernel();
}
EXPORT_SYMBOL(locks_remove_posix);

void locks_remove_flock(file* filp) {
  inode* inode = filp->f_dentry->d_inode;
  if (!inode->i_flock) return;
  lock_kernel();
  file_lock** before = &inode->i_flock;
  while (file_lock* fl = *before) {
    if (fl->fl_file == filp) {
      if (IS_FLOCK(fl)) {
        locks_delete_lock(before);
        continue;
      }
      if (IS_LEASE(fl)) {
        lease_modify(before, FCNTL_UNLCK);
        continue;
      }
      // A POSIX lock here was granted to a request whose descriptor another thread closed
      // while it waited: no close is left to drop it, and it must not outlive the file.
      if (!IS_POSIX(fl)) QV_BUG(kModule, __LINE__);
      locks_delete_lock(before);
      continue;
    }
    before = &fl->fl_next;
  }
  unlock_kernel();
}

// Only the exec'ing task's own locks move: the old table may be shared with other programs
// (process 1's is, with every uncaptured caller's), whose locks stay with them.
void steal_locks(files_struct* from) {
  files_struct* to = current->files;
  if (from == to) return;
  u32 pid = (u32)current->tgid;
  lock_kernel();
  list_head* tmp;
  list_for_each(tmp, &file_lock_list) {
    file_lock* fl = list_entry(tmp, file_lock, fl_link);
    if (fl->fl_owner == from && fl->fl_pid == pid) fl->fl_owner = to;
  }
  unlock_kernel();
}
EXPORT_SYMBOL(steal_locks);

// ---- the report ----

int get_locks_status(char* buffer, char** start, loff_t offset, int length) {
  report_window w{buffer, 0, offset, offset + length, 0};
  char line[160];
  int id = 0;
  lock_kernel();
  list_head* tmp;
  list_for_each(tmp, &file_lock_list) {
    file_lock* fl = list_entry(tmp, file_lock, fl_link);
    id++;
    if (!w.add(line, lock_get_status(line, sizeof line, fl, id, ""))) goto done;
    list_head* btmp;
    list_for_each(btmp, &fl->fl_block) {
      file_lock* bfl = list_entry(btmp, file_lock, fl_block);
      if (!w.add(line, lock_get_status(line, sizeof line, bfl, id, " ->"))) goto done;
    }
  }
done:
  unlock_kernel();
  *start = buffer;
  return w.kept < length ? w.kept : length;
}

int filelock_init(void) {
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, 0, init_once, nullptr);
  if (!filelock_cache) panic("cannot create file lock slab cache");
  return 0;
}
__initcall(filelock_init);

}  // namespace tavro
