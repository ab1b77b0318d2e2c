// References on mounts.
#pragma once
#include "asm/atomic.h"
#include "linux/fs.h"
#include "linux/types.h"

namespace tavro {

// The last reference went: drops the root, frees the mount and deactivates its super block.
void __mntput(vfsmount* mnt);

// The mount with one more reference; null stays null.
inline vfsmount* mntget(vfsmount* mnt) {
  if (mnt) atomic_inc(&mnt->mnt_count);
  return mnt;
}
// Drops a reference; null is allowed.
inline void mntput(vfsmount* mnt) {
  if (mnt && atomic_dec_and_test(&mnt->mnt_count)) __mntput(mnt);
}

// Over the mount tree's links and d_mounted.
extern spinlock_t vfsmount_lock;
// A zeroed mount with one reference, empty lists and a copy of name (null: none); null
// without memory.
vfsmount* alloc_vfsmnt(const char* name);
void free_vfsmnt(vfsmount* mnt);
// Start-up of the mount tree; mempages is not used.
void mnt_init(unsigned long mempages);

}  // namespace tavro
