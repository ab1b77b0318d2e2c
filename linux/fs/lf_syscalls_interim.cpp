// Stand-ins for the file-system calls, until their code exists. Each answers -ENOSYS, so that
// its row of the system-call table fails as an unserved number does; the code that builds the call replaces its definition here.
#include "asm/errno.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {

long sys_chdir(const char*) { return -ENOSYS; }
long sys_chmod(const char*, mode_t) { return -ENOSYS; }
long sys_stat(char*, struct __old_kernel_stat*) { return -ENOSYS; }
long sys_fstat(unsigned int, struct __old_kernel_stat*) { return -ENOSYS; }
long sys_utime(char*, struct utimbuf*) { return -ENOSYS; }
long sys_access(const char*, int) { return -ENOSYS; }
long sys_ioctl(unsigned int, unsigned int, unsigned long) { return -ENOSYS; }
long sys_chroot(const char*) { return -ENOSYS; }
long sys_lstat(char*, struct __old_kernel_stat*) { return -ENOSYS; }
long sys_readlink(const char*, char*, int) { return -ENOSYS; }
long sys_uselib(const char*) { return -ENOSYS; }
long old_readdir(unsigned int, struct old_linux_dirent*, unsigned int) { return -ENOSYS; }
long sys_truncate(const char*, unsigned long) { return -ENOSYS; }
long sys_ftruncate(unsigned int, unsigned long) { return -ENOSYS; }
long sys_fchmod(unsigned int, mode_t) { return -ENOSYS; }
long sys_statfs(const char*, struct statfs*) { return -ENOSYS; }
long sys_fstatfs(unsigned int, struct statfs*) { return -ENOSYS; }
long sys_newstat(char*, struct stat*) { return -ENOSYS; }
long sys_newlstat(char*, struct stat*) { return -ENOSYS; }
long sys_newfstat(unsigned int, struct stat*) { return -ENOSYS; }
long sys_vhangup(void) { return -ENOSYS; }
long sys_fchdir(unsigned int) { return -ENOSYS; }
long sys_bdflush(int, long) { return -ENOSYS; }
long sys_getdents(unsigned int, struct linux_dirent*, unsigned int) { return -ENOSYS; }
long sys_select(int, fd_set*, fd_set*, fd_set*, struct timeval*) { return -ENOSYS; }
long sys_flock(unsigned int, unsigned int) { return -ENOSYS; }
long sys_poll(struct pollfd*, unsigned int, long) { return -ENOSYS; }
long sys_truncate64(const char*, loff_t) { return -ENOSYS; }
long sys_ftruncate64(unsigned int, loff_t) { return -ENOSYS; }
long sys_stat64(char*, struct stat64*) { return -ENOSYS; }
long sys_lstat64(char*, struct stat64*) { return -ENOSYS; }
long sys_fstat64(unsigned long, struct stat64*) { return -ENOSYS; }
long sys_lchown(const char*, uid_t, gid_t) { return -ENOSYS; }
long sys_fchown(unsigned int, uid_t, gid_t) { return -ENOSYS; }
long sys_chown(const char*, uid_t, gid_t) { return -ENOSYS; }
long sys_getdents64(unsigned int, struct linux_dirent64*, unsigned int) { return -ENOSYS; }
long sys_setxattr(char*, char*, void*, size_t, int) { return -ENOSYS; }
long sys_lsetxattr(char*, char*, void*, size_t, int) { return -ENOSYS; }
long sys_fsetxattr(int, char*, void*, size_t, int) { return -ENOSYS; }
ssize_t sys_getxattr(char*, char*, void*, size_t) { return -ENOSYS; }
ssize_t sys_lgetxattr(char*, char*, void*, size_t) { return -ENOSYS; }
ssize_t sys_fgetxattr(int, char*, void*, size_t) { return -ENOSYS; }
ssize_t sys_listxattr(char*, char*, size_t) { return -ENOSYS; }
ssize_t sys_llistxattr(char*, char*, size_t) { return -ENOSYS; }
ssize_t sys_flistxattr(int, char*, size_t) { return -ENOSYS; }
long sys_removexattr(char*, char*) { return -ENOSYS; }
long sys_lremovexattr(char*, char*) { return -ENOSYS; }
long sys_fremovexattr(int, char*) { return -ENOSYS; }
long sys_statfs64(const char*, size_t, struct statfs64*) { return -ENOSYS; }
long sys_fstatfs64(unsigned int, size_t, struct statfs64*) { return -ENOSYS; }
long sys_utimes(char*, struct timeval*) { return -ENOSYS; }

// What the file-system calls' layers give the VFS core before they exist.
int vfs_statfs(super_block* sb, kstatfs* buf) {
  if (!sb) return -ENODEV;
  if (!sb->s_op->statfs) return -ENOSYS;
  memset(buf, 0, sizeof *buf);
  int retval = sb->s_op->statfs(sb, buf);
  if (!retval && !buf->f_frsize) buf->f_frsize = buf->f_bsize;
  return retval;
}
EXPORT_SYMBOL(vfs_statfs);

void generic_fillattr(inode* inode, kstat* stat) {
  stat->dev = inode->i_sb->s_dev;
  stat->ino = inode->i_ino;
  stat->mode = inode->i_mode;
  stat->nlink = (u16)inode->i_nlink;
  stat->uid = inode->i_uid;
  stat->gid = inode->i_gid;
  stat->rdev = inode->i_rdev;
  stat->atime = inode->i_atime;
  stat->mtime = inode->i_mtime;
  stat->ctime = inode->i_ctime;
  stat->size = i_size_read(inode);
  stat->blocks = inode->i_blocks;
  stat->blksize = inode->i_blksize;
}
EXPORT_SYMBOL(generic_fillattr);

// Nothing reaches a device yet: there is no data to write out.
int fsync_bdev(block_device*) { return 0; }
EXPORT_SYMBOL(fsync_bdev);

}  // namespace tavro
