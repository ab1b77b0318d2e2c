// lf_bad_inode: the inode a file system could not read. It leaves the hash, so that a later
// lookup reads it afresh, and every operation on it fails with -EIO. Each slot has a function
// of its own signature, so that every answer has its full width: llseek's 64 bits, lookup's
// error pointer, poll's unsigned mask.
#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/namei.h"
#include "linux/time.h"

namespace tavro {

namespace {

constexpr int kEio = -EIO;

template <typename R, typename... A>
R eio(A...) {
  return (R)kEio;
}

dentry* bad_lookup(inode*, dentry*, nameidata*) { return ERR_PTR<dentry>(kEio); }

// The walk goes on with -EIO for the link's text, which ends it with -EIO.
int bad_follow_link(dentry*, nameidata* nd) { return vfs_follow_link(nd, ERR_PTR<char>(kEio)); }

void bad_truncate(inode*) {}

const file_operations bad_file_ops = {
    .owner = nullptr,
    .llseek = eio<loff_t, file*, loff_t, int>,
    .read = eio<int, file*, char*, unsigned int, loff_t*>,
    .aio_read = eio<int, kiocb*, char*, unsigned int, loff_t>,
    .write = eio<int, file*, const char*, unsigned int, loff_t*>,
    .aio_write = eio<int, kiocb*, const char*, unsigned int, loff_t>,
    .readdir = eio<int, file*, void*, filldir_t>,
    .poll = eio<unsigned int, file*, poll_table_struct*>,
    .ioctl = eio<int, inode*, file*, unsigned int, unsigned long>,
    .mmap = eio<int, file*, vm_area_struct*>,
    .open = eio<int, inode*, file*>,
    .flush = eio<int, file*>,
    .release = eio<int, inode*, file*>,
    .fsync = eio<int, file*, dentry*, int>,
    .aio_fsync = eio<int, kiocb*, int>,
    .fasync = eio<int, int, file*, int>,
    .lock = eio<int, file*, int, file_lock*>,
    .readv = eio<int, file*, const iovec*, unsigned long, loff_t*>,
    .writev = eio<int, file*, const iovec*, unsigned long, loff_t*>,
    .sendfile = eio<int, file*, loff_t*, unsigned int, read_actor_t, void*>,
    .sendpage = eio<int, file*, page*, int, unsigned int, loff_t*, int>,
    .get_unmapped_area = eio<unsigned long, file*, unsigned long, unsigned long, unsigned long, unsigned long>,
    .fcntl = nullptr,
};

// truncate answers nothing: it has nothing to fail.
const inode_operations bad_inode_ops = {
    .create = eio<int, inode*, dentry*, int, nameidata*>,
    .lookup = bad_lookup,
    .link = eio<int, dentry*, inode*, dentry*>,
    .unlink = eio<int, inode*, dentry*>,
    .symlink = eio<int, inode*, dentry*, const char*>,
    .mkdir = eio<int, inode*, dentry*, int>,
    .rmdir = eio<int, inode*, dentry*>,
    .mknod = eio<int, inode*, dentry*, int, unsigned int>,
    .rename = eio<int, inode*, dentry*, inode*, dentry*>,
    .readlink = eio<int, dentry*, char*, int>,
    .follow_link = bad_follow_link,
    .truncate = bad_truncate,
    .permission = eio<int, inode*, int, nameidata*>,
    .setattr = eio<int, dentry*, iattr*>,
    .getattr = eio<int, vfsmount*, dentry*, kstat*>,
    .setxattr = eio<int, dentry*, const char*, const void*, unsigned int, int>,
    .getxattr = eio<int, dentry*, const char*, void*, unsigned int>,
    .listxattr = eio<int, dentry*, char*, unsigned int>,
    .removexattr = eio<int, dentry*, const char*>,
};

}  // namespace

void make_bad_inode(inode* inode) {
  remove_inode_hash(inode);
  inode->i_mode = S_IFREG;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  inode->i_op = &bad_inode_ops;
  inode->i_fop = &bad_file_ops;
}
EXPORT_SYMBOL(make_bad_inode);

int is_bad_inode(inode* inode) { return inode->i_op == &bad_inode_ops; }
EXPORT_SYMBOL(is_bad_inode);

}  // namespace tavro
