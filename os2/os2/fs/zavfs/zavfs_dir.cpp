// Directory operations of the drive file system: names are looked up and files created by
// their full OS/2 path, built and checked before anything reaches OS/2.
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/string.h"
#include "os2/os2/fs/zavfs/zavfs.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

u32 g_ino = 3;

u32 get_new_ino(void) {
  u32 ino = g_ino++;
  if (g_ino == 0) g_ino = 3;  // 0 to 2 are never given out; 2 is every instance's root
  return ino;
}

dentry* iod_lookup(inode* dir, dentry* d, nameidata* nd) {
  char* path = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!path) return ERR_PTR<dentry>(-ENOMEM);
  dentry* result = nullptr;
  zavfs_fileinfo* info = nullptr;
  lock_kernel();
  int err = zavfs_build_path(path, ZAVFS_I(dir)->linkinfo.name, d->d_name.name, d->d_name.len);
  if (err == -ENAMETOOLONG) {
    result = ERR_PTR<dentry>(err);
  } else if (err) {
    // A name OS/2 cannot hold: a negative entry, and nothing asked of OS/2.
    zavfs_set_dentry_operations(d);
    d_instantiate(d, nullptr);
    d_rehash(d);
  } else if (!(info = zavfs_get_fullfileinfo(path, ZAVFS_SB(dir->i_sb)->rootpath))) {
    // Not there: an open that may create makes it, a plain walk fails.
    if (nd && !(nd->flags & ND_CREATE)) result = ERR_PTR<dentry>(-ENOENT);
  } else if (info->linkinfo.name[0]) {
    // A link child names its master's inode.
    unlock_kernel();
    dentry* master = zavfs_linkmaster_lookup(dir, d, nd, info, ZAVFS_I(dir)->linkinfo.name);
    lock_kernel();
    if (!IS_ERR(master)) {
      simple_link(master, dir, d);
      zavfs_set_dentry_operations(d);
      d_rehash(d);
      dput(master);
    }
  } else {
    inode* inode = iget_locked(dir->i_sb, get_new_ino());
    if (!inode) {
      result = ERR_PTR<dentry>(-ENOENT);
    } else {
      zavfs_set_inode_path(inode, path);
      if (inode->i_state & INODE_NEW) {
        zavfs_init_inode(inode, info);
        if (inode->i_mode == 0) {
          inode->i_mode = S_IFREG;
          inode->i_nlink = 1;
        }
        unlock_new_inode(inode);
      }
      zavfs_set_dentry_operations(d);
      unlock_kernel();
      d_instantiate(d, inode);
      d_rehash(d);
      if (!list_empty(&info->linkinfo.list)) zavfs_add_link_childs(info, inode, d);
      lock_kernel();
    }
  }
  unlock_kernel();
  zavfs_free_fileinfo(info);
  kfree(path);
  return result;
}

int iod_create(inode* dir, dentry* d, int mode, nameidata*) {
  char* path = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  if (!path) return -ENOMEM;
  int err = zavfs_build_path(path, ZAVFS_I(dir)->linkinfo.name, d->d_name.name, d->d_name.len);
  if (err) {
    kfree(path);
    return err;
  }
  lock_kernel();
  inode* inode = new_inode(dir->i_sb);
  err = -ENOMEM;
  if (inode) {
    zavfs_set_inode_path(inode, path);
    inode->i_ino = get_new_ino();
    u32 file_mode = S_IFREG | ((u32)mode & 07777);
    // The mode, owner and group go with the creation: the file never shows without them.
    err = zavfs_create_file(path, file_mode, current->fsuid, current->fsgid);
    if (err) {
      iput(inode);
    } else {
      zavfs_fileinfo* info = zavfs_get_fullfileinfo(path, ZAVFS_SB(dir->i_sb)->rootpath);
      if (info) {
        zavfs_init_inode(inode, info);
        zavfs_free_fileinfo(info);
      } else {
        inode->i_mode = (umode_t)file_mode;
        inode->i_uid = current->fsuid;
        inode->i_gid = current->fsgid;
        inode->i_op = &zavfs_file_iops;
        inode->i_fop = &zavfs_file_fops;
      }
      insert_inode_hash(inode);
      zavfs_set_dentry_operations(d);
      d_instantiate(d, inode);
      // The name a create lookup left unhashed is found from now on.
      if (d_unhashed(d)) d_rehash(d);
    }
  }
  unlock_kernel();
  kfree(path);
  return err;
}

void zavfs_entered(const char* function) { printk("Function %s{%s} entered\n", function, "oofl_dir"); }

// Making directories, links and the other name-space operations come with the link
// emulation.
const inode_operations zavfs_dir_iops = {.create = iod_create, .lookup = iod_lookup};

}  // namespace tavro
