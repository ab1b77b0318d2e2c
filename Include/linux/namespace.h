// A mount namespace: the tree of mounts a task sees.
#pragma once
#include "asm/atomic.h"
#include "asm/rwsem.h"
#include "linux/list.h"

namespace tavro {

struct vfsmount;
struct task_struct;

struct namespace_ {  // Linux's `namespace`, a C++ keyword
  atomic_t count;
  vfsmount* root;
  list_head list;
  rw_semaphore sem;
} __packed;

// Frees a namespace whose last reference went: unmounts its tree.
void __put_namespace(namespace_* ns);
inline void put_namespace(namespace_* ns) {
  if (atomic_dec_and_test(&ns->count)) __put_namespace(ns);
}
// The new task's namespace: one more reference on its parent's, or a copy with CLONE_NEWNS.
// 0 or -errno.
int copy_namespace(u32 clone_flags, task_struct* task);
// Clears the task's namespace and drops its reference (exit).
void exit_namespace(task_struct* tsk);

}  // namespace tavro
