// What the parts of sysfs share: its one super block, inodes and pinned entries, name look-ups
// and the file tables.
//
// The tree has no store but the dentry cache: every entry holds one extra reference (its pin)
// from sysfs_create until simple_unlink or simple_rmdir takes it away. d_fsdata names the
// object of a directory, the attribute of a file, the binary attribute of a binary file.
#pragma once
#include "linux/fs.h"
#include "linux/kobject.h"
#include "linux/sysfs.h"

namespace tavro {

constexpr u32 SYSFS_MAGIC = 0x62656572;

extern super_block* sysfs_sb;
extern const file_operations sysfs_attr_fops;
extern const file_operations sysfs_bin_fops;

// A new inode of the instance, owned by the caller's file-system ids; null without memory.
inode* sysfs_new_inode(umode_t mode);
// The dentry becomes an entry of that mode, pinned: 0, -ENOENT (null dentry), -EEXIST (it has
// an inode), -ENOMEM, or what init (run on the inode before it is made live) answered.
int sysfs_create(dentry* dentry, int mode, int (*init)(inode* inode));
// name below parent with a reference, positive or negative; or an error pointer.
dentry* sysfs_get_dentry(dentry* parent, const char* name);
// Drops a look-up's reference. A name that stayed negative is not kept: a negative child
// would hold its directory, and the directory's inode, after the directory is removed.
void sysfs_put_lookup(dentry* d);
// The attribute's file in dir: 0 or -errno.
int sysfs_add_file(dentry* dir, const attribute* attr);
// Removes the file or link name of dir; a missing name is ignored.
void sysfs_hash_and_remove(dentry* dir, const char* name);
// A directory name in the object's directory, for a group: 0 or -errno, *d the directory.
int sysfs_create_subdir(kobject* kobj, const char* name, dentry** d);
void sysfs_remove_subdir(dentry* d);

}  // namespace tavro
