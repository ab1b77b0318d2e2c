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
#include "os2/qvdaemon.h"
#include "os2/os2/fs/zavfs/zavfs.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

u32 g_ino = 3;

namespace {

// A made object's inode hashed and its name's dentry given it.
void instantiate_new(dentry* d, inode* inode) {
  insert_inode_hash(inode);
  zavfs_set_dentry_operations(d);
  d_instantiate(d, inode);
  // The name a create lookup left unhashed is found from now on.
  if (d_unhashed(d)) d_rehash(d);
}

}  // namespace

char* zavfs_child_path(inode* dir, dentry* d, int* err) {
  char* path = static_cast<char*>(kmalloc(ZAVFS_PATH, GFP_KERNEL));
  *err = path ? zavfs_build_path(path, ZAVFS_I(dir)->linkinfo.name, d->d_name.name, d->d_name.len) : -ENOMEM;
  if (!*err) return path;
  kfree(path);
  return nullptr;
}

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
    // A link child names its master's inode, whose count already holds this name.
    inode* master = zavfs_linkmaster_lookup(dir, d, nd, info, ZAVFS_I(dir)->linkinfo.name);
    if (!IS_ERR(master)) {
      zavfs_set_dentry_operations(d);
      d_instantiate(d, master);
      d_rehash(d);
    }
  } else {
    inode* inode = zavfs_cached_inode(dir->i_sb, path);
    bool fresh = !inode;
    if (fresh) inode = iget_locked(dir->i_sb, get_new_ino());
    if (!inode) {
      result = ERR_PTR<dentry>(-ENOENT);
    } else {
      if (fresh) zavfs_set_inode_path(inode, path);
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
      if (fresh && !list_empty(&info->linkinfo.list)) zavfs_add_link_childs(info, inode, d);
      lock_kernel();
    }
  }
  unlock_kernel();
  zavfs_free_fileinfo(info);
  kfree(path);
  return result;
}

int iod_create(inode* dir, dentry* d, int mode, nameidata*) {
  int err;
  char* path = zavfs_child_path(dir, d, &err);
  if (!path) return err;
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
      instantiate_new(d, inode);
    }
  }
  unlock_kernel();
  kfree(path);
  return err;
}

void zavfs_entered(const char* function) { printk("Function %s{%s} entered\n", function, "oofl_dir"); }

namespace {

int iod_mkdir(inode* dir, dentry* d, int mode) {
  int err;
  char* path = zavfs_child_path(dir, d, &err);
  if (!path) return err;
  u32 dir_mode = S_IFDIR | ((u32)mode & 07777);
  u8 eas[128];
  lock_kernel();
  // The mode, owner and group go with the creation, as a file's do.
  if (!zavfs_owner_eas(eas, sizeof eas, dir_mode, current->fsuid, current->fsgid) ||
      QV_DOSCREATEDIR(path, eas) != 0) {
    err = -ENOENT;
  } else if (inode* inode = new_inode(dir->i_sb); !inode) {
    err = -ENOENT;
  } else {
    zavfs_fileinfo* info = zavfs_get_fullfileinfo(path, ZAVFS_SB(dir->i_sb)->rootpath);
    if (info) {
      zavfs_init_inode_type(inode, info);
      zavfs_free_fileinfo(info);
    }
    inode->i_op = &zavfs_dir_iops;
    inode->i_fop = &zavfs_dir_fops;
    inode->i_mode = (umode_t)dir_mode;
    inode->i_uid = current->fsuid;
    inode->i_gid = current->fsgid;
    inode->i_size = 2048;
    inode->i_nlink = 2;
    inode->i_blksize = 512;
    dir->i_nlink++;
    zavfs_set_inode_path(inode, path);
    instantiate_new(d, inode);
  }
  unlock_kernel();
  kfree(path);
  return err;
}

int iod_rmdir(inode* dir, dentry* d) {
  int err;
  char* path = zavfs_child_path(dir, d, &err);
  if (!path) return err;
  err = QV_DOSDELETEDIR(path) ? -EACCES : 0;
  kfree(path);
  if (err) return err;
  // The parent loses the ".." of its child; the child is gone.
  if (dir->i_nlink > 2) dir->i_nlink--;
  if (d->d_inode) d->d_inode->i_nlink = 0;
  return 0;
}

// A directory's attributes: the mode and owner in their EAs, the times in OS/2's stamps, each
// on OS/2 before the inode shows it.
int iod_setattr(dentry* d, iattr* attr) {
  inode* inode = d->d_inode;
  int err = inode_change_ok(inode, attr);
  if (err) return err;
  if (attr->ia_valid & IA_SIZE) return -EISDIR;
  u32 valid = attr->ia_valid;
  if (!err && (valid & IA_MODE))
    err = zavfs_write_ea("QV_MODE", (s32)(S_IFDIR | (attr->ia_mode & 07777)), inode);
  if (!err && (valid & IA_UID)) err = zavfs_write_ea("QV_UID", (s32)attr->ia_uid, inode);
  if (!err && (valid & IA_GID)) err = zavfs_write_ea("QV_GID", (s32)attr->ia_gid, inode);
  if (!err && (valid & (IA_ATIME | IA_MTIME | IA_CTIME))) {
    const char* path = ZAVFS_I(inode)->linkinfo.name;
    u16 stamps[12];  // FILESTATUS3: the stamps, sizes and attrFile, which stays as it is
    err = zavfs_errno(QV_DOSQUERYPATHINFO(path, 1, stamps, 24));
    if (!err) {
      if (valid & IA_CTIME) zavfs_date_unix2qv((u32)attr->ia_ctime.tv_sec, &stamps[0], &stamps[1]);
      if (valid & IA_ATIME) zavfs_date_unix2qv((u32)attr->ia_atime.tv_sec, &stamps[2], &stamps[3]);
      if (valid & IA_MTIME) zavfs_date_unix2qv((u32)attr->ia_mtime.tv_sec, &stamps[4], &stamps[5]);
      err = zavfs_errno(QV_DOSSETPATHINFO(path, 1, stamps, 24, 0));
    }
  }
  if (err) return err;
  attr->ia_mode = (umode_t)(S_IFDIR | (attr->ia_mode & 07777));
  return inode_setattr(inode, attr);
}

// Operations the drive does not serve.
int iod_symlink(inode*, dentry*, const char*) {
  zavfs_entered("iod_symlink");
  return -ENOENT;
}
int iod_mknod(inode*, dentry*, int, unsigned int) {
  zavfs_entered("iod_mknod");
  return -ENOENT;
}
int iod_setxattr(dentry*, const char*, const void*, unsigned int, int) {
  zavfs_entered("iod_setxattr");
  return -ENOENT;
}
int iod_getxattr(dentry*, const char*, void*, unsigned int) {
  zavfs_entered("iod_getxattr");
  return -ENOENT;
}
int iod_listxattr(dentry*, char*, unsigned int) {
  zavfs_entered("iod_listxattr");
  return -ENOENT;
}
int iod_removexattr(dentry*, const char*) {
  zavfs_entered("iod_removexattr");
  return -ENOENT;
}

}  // namespace

// A lookup for a create, as the name-space calls make it; nothing calls it.
dentry* zavfs_lookup_create(nameidata* nd, int is_dir) {
  if (nd->last_type != ND_LAST_NORM) return ERR_PTR<dentry>(-EEXIST);
  nd->flags &= ~ND_PARENT;
  dentry* d = lookup_hash(&nd->last, nd->dentry);
  if (IS_ERR(d)) return d;
  if (!is_dir && nd->last.name[nd->last.len] && !d->d_inode) {
    dput(d);
    return ERR_PTR<dentry>(-ENOENT);
  }
  return d;
}

const inode_operations zavfs_dir_iops = {
    .create = iod_create,
    .lookup = iod_lookup,
    .link = iod_link,
    .unlink = iod_unlink,
    .symlink = iod_symlink,
    .mkdir = iod_mkdir,
    .rmdir = iod_rmdir,
    .mknod = iod_mknod,
    .rename = iod_rename,
    .readlink = nullptr,
    .follow_link = nullptr,
    .truncate = nullptr,
    .permission = nullptr,
    .setattr = iod_setattr,
    .getattr = nullptr,
    .setxattr = iod_setxattr,
    .getxattr = iod_getxattr,
    .listxattr = iod_listxattr,
    .removexattr = iod_removexattr,
};

}  // namespace tavro
