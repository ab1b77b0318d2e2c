// A task's file-system context: its root, its working directory and an alternative root,
// each a dentry with its mount, and the file-creation mask.
#pragma once
#include "asm/atomic.h"
#include "asm/spinlock.h"
#include "linux/types.h"

namespace tavro {

struct dentry;
struct vfsmount;
struct task_struct;

struct fs_struct {
  atomic_t count;
  rwlock_t lock;
  s32 umask;
  dentry* root;
  dentry* pwd;
  dentry* altroot;
  vfsmount* rootmnt;
  vfsmount* pwdmnt;
  vfsmount* altrootmnt;
} __packed;
static_assert(sizeof(fs_struct) == 36);

// A copy with its own references, or null.
fs_struct* copy_fs_struct(fs_struct* old);
void put_fs_struct(fs_struct* fs);
void exit_fs(task_struct* task);
// Clears the current task's alternative root and drops what it held; none is ever set again.
void set_fs_altroot(void);

}  // namespace tavro
