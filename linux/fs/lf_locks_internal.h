// The record and list work that POSIX locks, flock locks and leases share; every routine
// here runs with the big kernel lock held.
#pragma once
#include "linux/fcntl.h"

namespace tavro {

inline bool IS_POSIX(const file_lock* fl) { return fl->fl_flags & FL_POSIX; }
inline bool IS_FLOCK(const file_lock* fl) { return fl->fl_flags & FL_FLOCK; }
inline bool IS_LEASE(const file_lock* fl) { return fl->fl_flags & FL_LEASE; }

// F_RDLCK, F_WRLCK or F_UNLCK into fl_type (clearing a lease's break bit): 0 or -EINVAL.
int locks_assign_type(file_lock* fl, long type);
// Puts fl on the inode list at pos and on file_lock_list.
void locks_insert_lock(file_lock** pos, file_lock* fl);
// Takes the lock at pos off its lists, wakes its waiters and frees it.
void locks_delete_lock(file_lock** pos);
// Queues waiter on blocker (first off any queue it is on); unqueues it.
void locks_insert_block(file_lock* blocker, file_lock* waiter);
void locks_delete_block(file_lock* waiter);
// Every request queued on blocker unqueued, then told (fl_notify) or woken.
void locks_wake_up_blocks(file_lock* blocker);

}  // namespace tavro
