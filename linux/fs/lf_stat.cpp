// lf_stat: what a file is. The attributes are gathered into a kstat (through the file
// system's getattr, or from the inode) and converted to one of the three i386 records, each
// with its own range rules; readlink; the byte count of an inode (i_blocks and i_bytes).
#include "asm/errno.h"
#include "asm/stat.h"
#include "asm/uaccess.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/highuid.h"
#include "linux/kdev_t.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"

namespace tavro {

// Serves the stat calls and readlink, and keeps an inode's byte count. A stat call runs through
// stat_call: a vfs_ function resolves the name or descriptor and has vfs_getattr fill a kstat,
// then a cp_ function narrows that into a zeroed local record and copies it out in one go. An
// error found on the way returns before the user's record is touched. The byte-count functions
// share only i_blocks with that path: it holds whole 512-byte units, and i_bytes the remainder
// below 512.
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

int vfs_getattr(vfsmount* mnt, dentry* dentry, kstat* stat) {
  inode* inode = dentry->d_inode;
  // A file system's own getattr replaces everything below, the block size fallback included.
  if (inode->i_op->getattr) return inode->i_op->getattr(mnt, dentry, stat);
  generic_fillattr(inode, stat);
  // Without a block size in the inode, both values come from the super block and i_blocks is
  // overridden. Size 5000 with 4096-byte blocks rounds up to 2 blocks, reported as 8 * 2 = 16
  // units of 512 bytes.
  if (!stat->blksize) {
    super_block* s = inode->i_sb;
    u32 blocks = (u32)((stat->size + s->s_blocksize - 1) >> s->s_blocksize_bits);
    stat->blocks = (s->s_blocksize / 512) * blocks;
    stat->blksize = s->s_blocksize;
  }
  return 0;
}
EXPORT_SYMBOL(vfs_getattr);

namespace {

// ND_FOLLOW in flags makes a final symbolic link resolve to its target; 0 reports the link itself.
// The walk's references must last until vfs_getattr is done, so the path is released after it,
// whether or not it failed.
int stat_walk(const char* name, unsigned int flags, kstat* stat) {
  nameidata nd;
  int error = __user_walk(name, flags, &nd);
  if (!error) {
    error = vfs_getattr(nd.mnt, nd.dentry, stat);
    path_release(&nd);
  }
  return error;
}

}  // namespace

int vfs_stat(char* name, kstat* stat) { return stat_walk(name, ND_FOLLOW, stat); }
EXPORT_SYMBOL(vfs_stat);
int vfs_lstat(char* name, kstat* stat) { return stat_walk(name, 0, stat); }
EXPORT_SYMBOL(vfs_lstat);

int vfs_fstat(unsigned int fd, kstat* stat) {
  file* f = fget(fd);
  if (!f) return -EBADF;
  int error = vfs_getattr(f->f_vfsmnt, f->f_dentry, stat);
  // The reference from fget keeps the file open through the getattr, even if another thread closes
  // the descriptor.
  fput(f);
  return error;
}
EXPORT_SYMBOL(vfs_fstat);

namespace {

// The largest size the two records with a 32-bit st_size accept; one byte more, 0x80000000, gives
// -EOVERFLOW.
constexpr loff_t kMaxOldSize = 0x7FFFFFFF;

// Decremented without a lock: at most five warnings in the system's life.
int warncount = 5;

// Major 8, minor 1 becomes 0x0801. Minor 256 would spill into the major's bits and look like major
// 1, minor 0, which is what old_valid_dev rules out.
u32 old_encode_dev(dev_t dev) { return MAJOR(dev) << 8 | MINOR(dev); }
bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
// The overflow identities are read at each call: sysctl may change them.
u16 high2lowuid(u32 uid) { return uid & ~0xFFFFu ? (u16)overflowuid : (u16)uid; }
// Replaced, not cut: 65536 cut to 16 bits would read as 0, root's group. 65535 still passes
// unchanged.
u16 high2lowgid(u32 gid) { return gid & ~0xFFFFu ? (u16)overflowgid : (u16)gid; }

long cp_old_stat(const kstat* stat, __old_kernel_stat* statbuf) {
  if (warncount > 0) {
    warncount--;
    printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
  } else if (warncount < 0) {
    // Two tasks that both see 1 can take the count to -1; this brings it back to 0.
    warncount = 0;
  }
  // Zeroed because the whole record is copied out: a field not set below must not carry old stack
  // contents to the user.
  __old_kernel_stat tmp = {};
  tmp.st_dev = (u16)old_encode_dev(stat->dev);
  // Cut without an error, unlike the size: inode 65537 reads as 1.
  tmp.st_ino = (u16)stat->ino;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = high2lowuid(stat->uid);
  tmp.st_gid = high2lowgid(stat->gid);
  tmp.st_rdev = (u16)old_encode_dev(stat->rdev);
  if (stat->size > kMaxOldSize) return -EOVERFLOW;
  tmp.st_size = (u32)stat->size;
  tmp.st_atime = (u32)stat->atime.tv_sec;
  tmp.st_mtime = (u32)stat->mtime.tv_sec;
  tmp.st_ctime = (u32)stat->ctime.tv_sec;
  return copy_to_user(statbuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// The three times with their nanoseconds.
template <typename Record>
void copy_times(Record* tmp, const kstat* stat) {
  tmp->st_atime = (u32)stat->atime.tv_sec;
  tmp->st_atime_nsec = (u32)stat->atime.tv_nsec;
  tmp->st_mtime = (u32)stat->mtime.tv_sec;
  tmp->st_mtime_nsec = (u32)stat->mtime.tv_nsec;
  tmp->st_ctime = (u32)stat->ctime.tv_sec;
  tmp->st_ctime_nsec = (u32)stat->ctime.tv_nsec;
}

long cp_new_stat(const kstat* stat, struct stat* statbuf) {
  // Both numbers must fit, the device holding the file and the one a device node stands for.
  if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev)) return -EOVERFLOW;
  struct stat tmp = {};
  tmp.st_dev = old_encode_dev(stat->dev);
  tmp.st_ino = stat->ino;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = high2lowuid(stat->uid);
  tmp.st_gid = high2lowgid(stat->gid);
  tmp.st_rdev = old_encode_dev(stat->rdev);
  if (stat->size > kMaxOldSize) return -EOVERFLOW;
  tmp.st_size = (u32)stat->size;
  copy_times(&tmp, stat);
  tmp.st_blocks = stat->blocks;
  tmp.st_blksize = stat->blksize;
  return copy_to_user(statbuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// Needs no range checks: ids and size go over at full width, so a failed copy is the only error.
long cp_new_stat64(const kstat* stat, struct stat64* statbuf) {
  struct stat64 tmp = {};
  tmp.st_dev = new_encode_dev(stat->dev);
  tmp.st_rdev = new_encode_dev(stat->rdev);
  tmp.__st_ino = stat->ino;
  tmp.st_ino = stat->ino;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = stat->uid;
  tmp.st_gid = stat->gid;
  copy_times(&tmp, stat);
  tmp.st_size = stat->size;
  tmp.st_blocks = stat->blocks;
  tmp.st_blksize = stat->blksize;
  return copy_to_user(statbuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// One system call: the attributes of who (a name or a descriptor), then the record when they
// could be had.
template <typename Who, typename Record>
long stat_call(int (*get)(Who, kstat*), Who who, Record* statbuf, long (*copy)(const kstat*, Record*)) {
  kstat stat;
  int error = get(who, &stat);
  return error ? error : copy(&stat, statbuf);
}

}  // namespace

// Record is deduced from both statbuf and the cp_ function, so pairing a record with the wrong
// converter does not compile.
long sys_stat(char* filename, __old_kernel_stat* statbuf) { return stat_call(vfs_stat, filename, statbuf, cp_old_stat); }
long sys_lstat(char* filename, __old_kernel_stat* statbuf) { return stat_call(vfs_lstat, filename, statbuf, cp_old_stat); }
long sys_fstat(unsigned int fd, __old_kernel_stat* statbuf) { return stat_call(vfs_fstat, fd, statbuf, cp_old_stat); }
long sys_newstat(char* filename, struct stat* statbuf) { return stat_call(vfs_stat, filename, statbuf, cp_new_stat); }
long sys_newlstat(char* filename, struct stat* statbuf) { return stat_call(vfs_lstat, filename, statbuf, cp_new_stat); }
long sys_newfstat(unsigned int fd, struct stat* statbuf) { return stat_call(vfs_fstat, fd, statbuf, cp_new_stat); }
long sys_stat64(char* filename, struct stat64* statbuf) { return stat_call(vfs_stat, filename, statbuf, cp_new_stat64); }
long sys_lstat64(char* filename, struct stat64* statbuf) { return stat_call(vfs_lstat, filename, statbuf, cp_new_stat64); }
long sys_fstat64(unsigned long fd, struct stat64* statbuf) {
  // The cast makes the argument match vfs_fstat's parameter type; with unsigned long the deduction
  // of Who would conflict.
  return stat_call(vfs_fstat, (unsigned int)fd, statbuf, cp_new_stat64);
}

long sys_readlink(const char* path, char* buf, int bufsiz) {
  if (bufsiz <= 0) return -EINVAL;
  nameidata nd;
  // Flags of 0 leave a final link unfollowed, since the link itself is to be read.
  int error = __user_walk(path, 0, &nd);
  if (error) return error;
  inode* inode = nd.dentry->d_inode;
  error = -EINVAL;
  // Anything without a readlink operation, such as an ordinary file, keeps the -EINVAL set above.
  if (inode->i_op && inode->i_op->readlink) {
    update_atime(inode);
    error = inode->i_op->readlink(nd.dentry, buf, bufsiz);
  }
  path_release(&nd);
  return error;
}

// ---- the byte count ----

void inode_add_bytes(inode* inode, loff_t bytes) {
  spin_lock(&inode->i_lock);
  inode->i_blocks += (u32)(bytes >> 9);
  inode->i_bytes = (u16)(inode->i_bytes + (bytes & 511));
  // Both parts are below 512, so one carry is enough. Adding 1000 to 0 blocks and 100 bytes gives
  // 1 block and 588 bytes, then 2 blocks and 76 bytes.
  if (inode->i_bytes >= 512) {
    inode->i_blocks++;
    inode->i_bytes -= 512;
  }
  spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_add_bytes);

void inode_sub_bytes(inode* inode, loff_t bytes) {
  spin_lock(&inode->i_lock);
  inode->i_blocks -= (u32)(bytes >> 9);
  u16 rest = (u16)(bytes & 511);
  // i_bytes is unsigned, so the borrow comes before the subtraction. Taking 1000 from 2 blocks and
  // 76 bytes leaves 0 blocks and 588 - 488 = 100 bytes.
  if (inode->i_bytes < rest) {
    inode->i_blocks--;
    inode->i_bytes += 512;
  }
  inode->i_bytes -= rest;
  spin_unlock(&inode->i_lock);
}
EXPORT_SYMBOL(inode_sub_bytes);

loff_t inode_get_bytes(inode* inode) {
  spin_lock(&inode->i_lock);
  // Widened before the shift, as 8388608 blocks already make 2^32 bytes. The lock keeps a carry
  // from being seen half done.
  loff_t ret = ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
  spin_unlock(&inode->i_lock);
  return ret;
}
EXPORT_SYMBOL(inode_get_bytes);

// Takes no i_lock, unlike the other three: the caller must keep concurrent users of the count
// away.
void inode_set_bytes(inode* inode, loff_t bytes) {
  inode->i_blocks = (u32)(bytes >> 9);
  inode->i_bytes = (u16)(bytes & 511);
}
EXPORT_SYMBOL(inode_set_bytes);

}  // namespace tavro
