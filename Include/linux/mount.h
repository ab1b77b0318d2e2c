// Mounts: references on them, the mount tree and the calls that change it.
#pragma once
#include "asm/atomic.h"
#include "linux/fs.h"
#include "linux/types.h"

namespace tavro {

struct fs_struct;
struct seq_operations;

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

// Over the mount tree's links, the hash of mount points, every mnt_list and d_mounted. Never
// held across a sleep or the drop of a last reference.
extern spinlock_t vfsmount_lock;
// A zeroed mount with one reference, empty lists and a copy of name (null, or no memory for
// the copy: none); null without memory.
vfsmount* alloc_vfsmnt(const char* name);
void free_vfsmnt(vfsmount* mnt);
// Start-up of the mount tree: its cache and hash, sysfs, and rootfs as the root and working
// directory of every task; mempages is not used.
void mnt_init(unsigned long mempages);

// The mount attached on (mnt, dentry), the newest of a stack, with a reference; or null.
vfsmount* lookup_mnt(vfsmount* mnt, dentry* dentry);
// -EBUSY while more than the tree and the caller hold the mount, else 0.
int may_umount(vfsmount* mnt);
// Takes the mount and all below it out of the tree; the caller holds vfsmount_lock, which is
// dropped and taken again around each mount's release.
void umount_tree(vfsmount* mnt);

// The kernel side of mount (system call 21): names and option pages already copied in.
long do_mount(char* dev_name, char* dir_name, char* type_page, unsigned long flags, void* data_page);
// A user argument of mount into a page of its own (*where, 0 for a null argument): as much of
// it as is readable, up to a page or the end of the caller's half, the rest of the page
// zeroed. 0, -ENOMEM, or -EFAULT when not one byte can be read.
int copy_mount_options(const void* data, unsigned long* where);

// The task's root or working directory becomes (mnt, dentry).
void set_fs_root(fs_struct* fs, vfsmount* mnt, dentry* dentry);
void set_fs_pwd(fs_struct* fs, vfsmount* mnt, dentry* dentry);

// The mounts listing of a name space (the seq_file's private pointer), one line per mount.
extern seq_operations mounts_op;

// Magic that old mount callers put in the upper half of the flags.
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
constexpr unsigned long MS_MGC_MSK = 0xFFFF0000;
// Unmount flags.
constexpr int MNT_FORCE = 1;
constexpr int MNT_DETACH = 2;

}  // namespace tavro
