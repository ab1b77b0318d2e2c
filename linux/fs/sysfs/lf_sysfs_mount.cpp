// lf_sysfs_mount: the sysfs type and its one instance, mounted inside the kernel at start-up;
// every later mount of "sysfs" shows the same tree.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs/sysfs/lf_sysfs.h"
#include "linux/kernel.h"

namespace tavro {

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Nothing but the dentries keeps an inode: the last iput frees it.
const super_operations sysfs_super_ops = {.drop_inode = generic_delete_inode, .statfs = simple_statfs};

int sysfs_fill_super(super_block* sb, void*, int) {
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = SYSFS_MAGIC;
  sb->s_op = &sysfs_super_ops;
  sysfs_sb = sb;

  inode* root = sysfs_new_inode(S_IFDIR | 0755);
  if (!root) return -ENOMEM;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  root->i_nlink++;
  dentry* d = d_alloc_root(root);
  if (!d) {
    iput(root);
    return -ENOMEM;
  }
  sb->s_root = d;
  return 0;
}

super_block* sysfs_get_sb(file_system_type* type, int flags, const char*, void* data) {
  return get_sb_single(type, flags, data, sysfs_fill_super);
}

file_system_type sysfs_fs_type = {"sysfs", 0, sysfs_get_sb, kill_litter_super, nullptr, nullptr, {nullptr, nullptr}};

}  // namespace

vfsmount* sysfs_mount;
super_block* sysfs_sb;

int sysfs_init(void) {
  int err = register_filesystem(&sysfs_fs_type);
  if (err) return err;
  sysfs_mount = kern_mount(&sysfs_fs_type);
  if (IS_ERR(sysfs_mount)) {
    printk(KERN_ERR "sysfs: could not mount!\n");
    err = (int)PTR_ERR(sysfs_mount);
    sysfs_mount = nullptr;
  }
  return err;
}

}  // namespace tavro
