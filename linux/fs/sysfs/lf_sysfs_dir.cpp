// lf_sysfs_dir: the directories of kernel objects and of named attribute groups, their
// removal with everything in them, and renames.
#include "asm/errno.h"
#include "asm/semaphore.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/spinlock.h"
#include "linux/string.h"

namespace tavro {

namespace {

int init_dir(inode* i) {
  i->i_op = &simple_dir_inode_operations;
  i->i_fop = &simple_dir_operations;
  // "." names it too.
  i->i_nlink++;
  return 0;
}

// The directory name below p for the object k: 0 or -errno, *d its dentry (pinned).
int create_dir(kobject* k, dentry* p, const char* name, dentry** d) {
  down(&p->d_inode->i_sem);
  int error;
  *d = sysfs_get_dentry(p, name);
  if (IS_ERR(*d)) {
    error = (int)PTR_ERR(*d);
  } else {
    error = sysfs_create(*d, S_IFDIR | 0755, init_dir);
    if (!error) {
      (*d)->d_fsdata = k;
      p->d_inode->i_nlink++;
    }
    sysfs_put_lookup(*d);
  }
  up(&p->d_inode->i_sem);
  return error;
}

}  // namespace

int sysfs_create_subdir(kobject* k, const char* name, dentry** d) { return create_dir(k, k->dentry, name, d); }

int sysfs_create_dir(kobject* kobj) {
  if (!kobj) return -EINVAL;
  dentry* parent;
  if (kobj->parent)
    parent = kobj->parent->dentry;
  else if (sysfs_mount && sysfs_mount->mnt_sb)
    parent = sysfs_mount->mnt_sb->s_root;
  else
    return -EFAULT;
  // A parent that has no directory (never added, or a set that is only initialised) can hold
  // none below it.
  if (!parent) return -EFAULT;
  dentry* d = nullptr;
  int error = create_dir(kobj, parent, kobject_name(kobj), &d);
  if (!error) kobj->dentry = d;
  return error;
}
EXPORT_SYMBOL(sysfs_create_dir);

void sysfs_remove_subdir(dentry* d) {
  dentry* parent = dget(d->d_parent);
  down(&parent->d_inode->i_sem);
  d_delete(d);
  if (d->d_inode) simple_rmdir(parent->d_inode, d);
  up(&parent->d_inode->i_sem);
  dput(parent);
}

void sysfs_remove_dir(kobject* kobj) {
  dentry* dir = dget(kobj->dentry);
  if (!dir) return;
  down(&dir->d_inode->i_sem);
  spin_lock(&dcache_lock);
  // Each removal may free entries: the scan starts again from the head, and dcache_lock is
  // not held across one.
  for (list_head* l = dir->d_subdirs.next; l != &dir->d_subdirs;) {
    dentry* d = list_entry(l, dentry, d_child);
    if (d_unhashed(d) || !d->d_inode) {
      l = l->next;
      continue;
    }
    dget_locked(d);
    spin_unlock(&dcache_lock);
    d_delete(d);
    simple_unlink(dir->d_inode, d);
    dput(d);
    spin_lock(&dcache_lock);
    l = dir->d_subdirs.next;
  }
  spin_unlock(&dcache_lock);
  up(&dir->d_inode->i_sem);
  sysfs_remove_subdir(dir);
  dput(dir);
  kobj->dentry = nullptr;
}
EXPORT_SYMBOL(sysfs_remove_dir);

void sysfs_rename_dir(kobject* kobj, const char* new_name) {
  if (!strcmp(kobject_name(kobj), new_name)) return;
  if (!kobj->parent || !kobj->parent->dentry || !kobj->dentry) return;
  dentry* parent = kobj->parent->dentry;
  down(&parent->d_inode->i_sem);
  dentry* target = sysfs_get_dentry(parent, new_name);
  if (!IS_ERR(target)) {
    // A name in use stays its owner's: moving onto it would drop that entry from the tree
    // while its object still points at it. The name goes first: a move the object cannot
    // follow is not made.
    if (!target->d_inode && !kobject_set_name(kobj, "%s", new_name)) d_move(kobj->dentry, target);
    sysfs_put_lookup(target);
  }
  up(&parent->d_inode->i_sem);
}
EXPORT_SYMBOL(sysfs_rename_dir);

}  // namespace tavro
