// lf_sysfs_symlink: links between objects' directories, as relative paths: one "../" per
// object from the link's own up to the top, then the target's names from the top down.
#include "asm/errno.h"
#include "asm/page.h"
#include "asm/semaphore.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/module.h"
#include "linux/namei.h"
#include "linux/slab.h"
#include "linux/string.h"

namespace tavro {

namespace {

constexpr u32 kPathMax = 4096;

u32 object_depth(kobject* kobj) {
  u32 depth = 0;
  for (kobject* p = kobj; p; p = p->parent) depth++;
  return depth;
}

// The target's names with a '/' before each, and a NUL.
u32 object_path_length(kobject* kobj) {
  u32 length = 1;
  for (kobject* p = kobj; p; p = p->parent) length += strlen(kobject_name(p)) + 1;
  return length;
}

// From the end backwards: the '/' before the topmost name lands on the last of the "../".
void fill_object_path(kobject* kobj, char* buffer, u32 length) {
  --length;
  for (kobject* p = kobj; p; p = p->parent) {
    u32 cur = strlen(kobject_name(p));
    length -= cur;
    memcpy(buffer + length, kobject_name(p), cur);
    buffer[--length] = '/';
  }
}

int init_symlink(inode* i) {
  i->i_op = &page_symlink_inode_operations;
  return 0;
}

int sysfs_symlink(inode* dir, dentry* d, const char* symname) {
  int error = sysfs_create(d, S_IFLNK | 0777, init_symlink);
  if (error) return error;
  error = page_symlink(d->d_inode, symname, (int)strlen(symname) + 1);
  if (error) {
    // The entry goes with its inode: an inode released under a live entry would be used
    // after it is freed.
    d_delete(d);
    simple_unlink(dir, d);
  }
  return error;
}

}  // namespace

int sysfs_create_link(kobject* kobj, kobject* target, const char* name) {
  dentry* dir = kobj->dentry;
  if (!dir) return -ENOENT;
  u32 depth = object_depth(kobj);
  u32 size = object_path_length(target) + depth * 3 - 1;
  if (size > kPathMax) return -ENAMETOOLONG;
  auto* path = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  if (!path) return -ENOMEM;
  memset(path, 0, size);
  for (u32 i = 0; i < depth; i++) memcpy(path + 3 * i, "../", 3);
  fill_object_path(target, path, size);

  down(&dir->d_inode->i_sem);
  int error;
  dentry* d = sysfs_get_dentry(dir, name);
  if (IS_ERR(d)) {
    error = (int)PTR_ERR(d);
  } else {
    error = sysfs_symlink(dir->d_inode, d, path);
    sysfs_put_lookup(d);
  }
  up(&dir->d_inode->i_sem);
  kfree(path);
  return error;
}
EXPORT_SYMBOL(sysfs_create_link);

void sysfs_remove_link(kobject* kobj, const char* name) { sysfs_hash_and_remove(kobj->dentry, name); }
EXPORT_SYMBOL(sysfs_remove_link);

}  // namespace tavro
