// lf_ioctl: the commands every descriptor understands, those of regular files, and the hand-
// over of everything else to the file's ioctl. The whole call holds the big kernel lock.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/sched.h"
#include "linux/smp_lock.h"
#include "linux/syscalls.h"

namespace tavro {

namespace {

// A command falls through up to three stages: ioctl_locked, then file_ioctl for regular files,
// then the file's own operation. One matched early does not reach the later stages, even when it
// fails. sys_ioctl pairs the file reference and the kernel lock around a single call, so the
// helpers can return from anywhere.
constexpr unsigned int FIBMAP = 1;
constexpr unsigned int FIGETBSZ = 2;
constexpr unsigned int FIONREAD = 0x541B;
constexpr unsigned int FIONBIO = 0x5421;
constexpr unsigned int FIONCLEX = 0x5450;
constexpr unsigned int FIOCLEX = 0x5451;
constexpr unsigned int FIOASYNC = 0x5452;
constexpr unsigned int FIOQSIZE = 0x5460;
constexpr int CAP_SYS_RAWIO = 17;

int own_ioctl(file* filp, unsigned int cmd, unsigned long arg) {
  if (filp->f_op && filp->f_op->ioctl) return filp->f_op->ioctl(filp->f_dentry->d_inode, filp, cmd, arg);
  return -ENOTTY;
}

int file_ioctl(file* filp, unsigned int cmd, unsigned long arg) {
  inode* inode = filp->f_dentry->d_inode;
  int* p = reinterpret_cast<int*>(arg);
  switch (cmd) {
    case FIBMAP: {
      address_space* mapping = filp->f_mapping;
      // The argument is both input and output: it holds the file's block number and receives the
      // mapped one.
      if (!mapping->a_ops->bmap) return -EINVAL;
      if (!capable(CAP_SYS_RAWIO)) return -EPERM;
      int block;
      int res = get_user(block, p);
      if (res) return res;
      // bmap may sleep: put_user checks the range again just before its store.
      return put_user((int)mapping->a_ops->bmap(mapping, (unsigned int)block), p);
    }
    case FIGETBSZ:
      if (!inode->i_sb) return -EBADF;
      return put_user((int)inode->i_sb->s_blocksize, p);
    case FIONREAD:
      // Past the end of the file the count is negative.
      return put_user((int)(i_size_read(inode) - filp->f_pos), p);
  }
  return own_ioctl(filp, cmd, arg);
}

int set_async(unsigned int fd, file* filp, const int* p) {
  int on;
  int error = get_user(on, p);
  if (error) return error;
  // Both sides are reduced to truth values: with on = 5 and the flag already set, nothing changes
  // and fasync is not called.
  if (!on == !(filp->f_flags & FILE_FL_FASYNC)) return 0;
  error = filp->f_op && filp->f_op->fasync ? filp->f_op->fasync((int)fd, filp, on) : -ENOTTY;
  // The flag follows only a successful fasync call, so it keeps matching what the file has
  // registered.
  if (!error) {
    if (on)
      filp->f_flags |= FILE_FL_FASYNC;
    else
      filp->f_flags &= ~FILE_FL_FASYNC;
  }
  return error;
}

int ioctl_locked(unsigned int fd, file* filp, unsigned int cmd, unsigned long arg) {
  inode* inode = filp->f_dentry->d_inode;
  int* p = reinterpret_cast<int*>(arg);
  switch (cmd) {
    case FIOCLEX:
    case FIONCLEX:
      // Close-on-exec belongs to the descriptor, not the open file, hence fd is passed.
      set_close_on_exec(fd, cmd == FIOCLEX);
      return 0;
    case FIONBIO: {
      int on;
      int error = get_user(on, p);
      if (error) return error;
      if (on)
        filp->f_flags |= FILE_FL_NONBLOCK;
      else
        filp->f_flags &= ~FILE_FL_NONBLOCK;
      return 0;
    }
    case FIOASYNC:
      return set_async(fd, filp, p);
    case FIOQSIZE: {
      if (!S_ISDIR(inode->i_mode) && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return -ENOTTY;
      // Gives the space occupied, not the file's length, as a 64-bit value, so the user's buffer
      // must hold a loff_t rather than an int.
      loff_t bytes = inode_get_bytes(inode);
      return copy_to_user(p, &bytes, sizeof bytes) ? -EFAULT : 0;
    }
  }
  if (S_ISREG(inode->i_mode)) return file_ioctl(filp, cmd, arg);
  return own_ioctl(filp, cmd, arg);
}

}  // namespace

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  // The reference keeps the file alive if another thread closes fd during the call.
  file* filp = fget(fd);
  if (!filp) return -EBADF;
  lock_kernel();
  int error = ioctl_locked(fd, filp, cmd, arg);
  unlock_kernel();
  fput(filp);
  return error;
}

}  // namespace tavro
