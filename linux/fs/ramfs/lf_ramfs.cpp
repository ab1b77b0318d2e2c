// ramfs and rootfs: file systems that are only their dentries, inodes and cached pages. Every
// mount is a new instance; rootfs is the same file system with user mounts refused, the first
// root of the name space. Their pages are the only copy of the data: the backing device is
// memory-backed, so write-back passes them by.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/backing-dev.h"
#include "linux/dcache.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/namei.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/string.h"
#include "linux/time.h"
#include "linux/writeback.h"

namespace tavro {

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u32 RAMFS_MAGIC = 0x858458F6;
constexpr u32 kBlockSize = PAGE_SIZE;

// A written page holds the file's only copy: it is marked dirty and tagged like any page
// without buffers, never handed to the buffer layer (which has none for it).
const address_space_operations ramfs_page_ops = {
    .writepage = nullptr,
    .readpage = simple_readpage,
    .sync_page = nullptr,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nullptr,
    .prepare_write = simple_prepare_write,
    .commit_write = simple_commit_write,
};

const file_operations ramfs_file_ops = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = generic_file_read,
    .aio_read = nullptr,
    .write = generic_file_write,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = generic_file_mmap,
    .open = nullptr,
    .flush = nullptr,
    .release = nullptr,
    .fsync = simple_sync_file,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .readv = nullptr,
    .writev = nullptr,
    .sendfile = generic_file_sendfile,
};

const inode_operations ramfs_file_inode_ops = {.getattr = simple_getattr};

// The last iput frees the inode: nothing else keeps it.
const super_operations ramfs_super_ops = {.drop_inode = generic_delete_inode, .statfs = simple_statfs};

backing_dev_info ramfs_backing_info = {0, 0, 1, nullptr, nullptr, nullptr, nullptr};

int ramfs_make_node(inode* dir, dentry* dentry, int mode, unsigned int dev);
int ramfs_make_dir(inode* dir, dentry* dentry, int mode);
int ramfs_make_file(inode* dir, dentry* dentry, int mode, nameidata* nd);
int ramfs_make_link(inode* dir, dentry* dentry, const char* symname);

const inode_operations ramfs_dir_inode_ops = {
    .create = ramfs_make_file,
    .lookup = simple_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_make_link,
    .mkdir = ramfs_make_dir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_make_node,
    .rename = simple_rename,
};

inode* ramfs_make_inode(super_block* sb, int mode, dev_t dev) {
  inode* inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_mode = (umode_t)mode;
  inode->i_uid = current->fsuid;
  inode->i_gid = current->fsgid;
  inode->i_blksize = kBlockSize;
  inode->i_blocks = 0;
  inode->i_mapping->a_ops = &ramfs_page_ops;
  inode->i_mapping->backing_dev_info = &ramfs_backing_info;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  switch (mode & S_IFMT) {
    case S_IFREG:
      inode->i_op = &ramfs_file_inode_ops;
      inode->i_fop = &ramfs_file_ops;
      break;
    case S_IFDIR:
      inode->i_op = &ramfs_dir_inode_ops;
      inode->i_fop = &simple_dir_operations;
      // "." is a link too.
      inode->i_nlink++;
      break;
    case S_IFLNK:
      inode->i_op = &page_symlink_inode_operations;
      break;
    default:
      init_special_inode(inode, (umode_t)mode, dev);
      break;
  }
  return inode;
}

// A set-group-id directory hands its group on, and to a subdirectory the bit as well.
void inherit_group(inode* dir, inode* inode) {
  if (!(dir->i_mode & S_ISGID)) return;
  inode->i_gid = dir->i_gid;
  if (S_ISDIR(inode->i_mode)) inode->i_mode |= S_ISGID;
}

// The new name holds one more reference: its pin, the file's only record.
void instantiate_pinned(dentry* dentry, inode* inode) {
  d_instantiate(dentry, inode);
  dget(dentry);
}

int ramfs_make_node(inode* dir, dentry* dentry, int mode, unsigned int dev) {
  inode* inode = ramfs_make_inode(dir->i_sb, mode, dev);
  if (!inode) return -ENOSPC;
  inherit_group(dir, inode);
  instantiate_pinned(dentry, inode);
  return 0;
}

int ramfs_make_dir(inode* dir, dentry* dentry, int mode) {
  int retval = ramfs_make_node(dir, dentry, mode | S_IFDIR, 0);
  if (!retval) dir->i_nlink++;
  return retval;
}

int ramfs_make_file(inode* dir, dentry* dentry, int mode, nameidata*) {
  return ramfs_make_node(dir, dentry, mode | S_IFREG, 0);
}

int ramfs_make_link(inode* dir, dentry* dentry, const char* symname) {
  inode* inode = ramfs_make_inode(dir->i_sb, S_IFLNK | S_IRWXU | S_IRWXG | S_IRWXO, 0);
  if (!inode) return -ENOSPC;
  int error = page_symlink(inode, symname, (int)strlen(symname) + 1);
  if (error) {
    iput(inode);
    return error;
  }
  if (dir->i_mode & S_ISGID) inode->i_gid = dir->i_gid;
  instantiate_pinned(dentry, inode);
  return 0;
}

int ramfs_setup_super(super_block* sb, void*, int) {
  sb->s_blocksize = kBlockSize;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = RAMFS_MAGIC;
  sb->s_op = &ramfs_super_ops;
  inode* inode = ramfs_make_inode(sb, S_IFDIR | 0755, 0);
  if (!inode) return -ENOMEM;
  dentry* root = d_alloc_root(inode);
  if (!root) {
    iput(inode);
    return -ENOMEM;
  }
  sb->s_root = root;
  return 0;
}

super_block* ramfs_mount_super(file_system_type* fs_type, int flags, const char*, void* data) {
  return get_sb_nodev(fs_type, flags, data, ramfs_setup_super);
}

super_block* rootfs_mount_super(file_system_type* fs_type, int flags, const char*, void* data) {
  return get_sb_nodev(fs_type, flags | (int)SB_NOUSER, data, ramfs_setup_super);
}

file_system_type ramfs_type = {"ramfs", 0, ramfs_mount_super, kill_litter_super, nullptr, nullptr, {nullptr, nullptr}};
file_system_type rootfs_type = {"rootfs", 0, rootfs_mount_super, kill_litter_super, nullptr, nullptr,
                                   {nullptr, nullptr}};

int init_ramfs_fs(void) { return register_filesystem(&ramfs_type); }

void exit_ramfs_fs(void) { unregister_filesystem(&ramfs_type); }

}  // namespace

__initcall(init_ramfs_fs);
module_exit(exit_ramfs_fs);

int init_rootfs(void) { return register_filesystem(&rootfs_type); }

}  // namespace tavro
