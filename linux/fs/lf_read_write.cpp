// lf_read_write: the byte stream of open files. Reads, writes and seeks of a descriptor, their
// positional and vectored forms and sendfile reach the file's own operations, or the
// synchronous wrappers of its asynchronous ones; the four llseek flavours of the file systems.
// The descriptor calls take their file through fget_light, which holds a reference whenever
// another task can close the descriptor meanwhile.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/aio.h"
#include "linux/dcache.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/syscalls.h"
#include "linux/uio.h"

// Positions are handed on by address, as the operation tables take them; a file's f_pos lies
// at offset 30 of the packed record, which i386 reads and writes unaligned.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

// Segments of a vectored call kept on the stack.
constexpr unsigned long kFastIov = 8;
// The largest position the 32-bit sendfile may reach.
constexpr loff_t kMaxNonLfs = 0x7FFFFFFF;

constexpr int SEEK_SET_ = 0, SEEK_CUR_ = 1, SEEK_END_ = 2;

// The mandatory-lock test of count bytes at offset: only an inode with locks, on a mount that
// allows mandatory locks, with set-group-id and no group execute, is tested.
int locks_verify_area(int read_write, inode* inode, file* filp, loff_t offset, size_t count) {
  if (inode->i_flock && (inode->i_sb->s_flags & MS_MANDLOCK) &&
      (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)
    return locks_mandatory_area(read_write, inode, filp, offset, count);
  return 0;
}

// The llseek of files without a bound, or bounded by an instance's s_maxbytes (negative: none),
// under the big kernel lock.
loff_t locked_llseek(file* filp, loff_t offset, int origin, bool bounded) {
  inode* inode = filp->f_dentry->d_inode;
  lock_kernel();
  if (origin == SEEK_END_)
    offset += i_size_read(inode);
  else if (origin == SEEK_CUR_)
    offset += filp->f_pos;
  loff_t retval = -EINVAL;
  if (offset >= 0 && (!bounded || offset <= inode->i_sb->s_maxbytes)) {
    if (offset != filp->f_pos) {
      filp->f_pos = offset;
      filp->f_version = 0;
    }
    retval = offset;
  }
  unlock_kernel();
  return retval;
}

loff_t vfs_llseek(file* filp, loff_t offset, int origin) {
  loff_t (*fn)(file*, loff_t, int) = default_llseek;
  if (filp->f_op && filp->f_op->llseek) fn = filp->f_op->llseek;
  return fn(filp, offset, origin);
}

}  // namespace

// ---- seeking ----

loff_t generic_file_llseek(file* filp, loff_t offset, int origin) {
  inode* inode = filp->f_mapping->host;
  down(&inode->i_sem);
  if (origin == SEEK_END_)
    offset += inode->i_size;
  else if (origin == SEEK_CUR_)
    offset += filp->f_pos;
  loff_t retval = -EINVAL;
  if (offset >= 0 && offset <= inode->i_sb->s_maxbytes) {
    if (offset != filp->f_pos) {
      filp->f_pos = offset;
      filp->f_version = 0;
    }
    retval = offset;
  }
  up(&inode->i_sem);
  return retval;
}
EXPORT_SYMBOL(generic_file_llseek);

loff_t remote_llseek(file* filp, loff_t offset, int origin) { return locked_llseek(filp, offset, origin, true); }
EXPORT_SYMBOL(remote_llseek);

loff_t default_llseek(file* filp, loff_t offset, int origin) { return locked_llseek(filp, offset, origin, false); }
EXPORT_SYMBOL(default_llseek);

loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }
EXPORT_SYMBOL(no_llseek);

loff_t unbounded_seek(file* filp, loff_t offset, int origin) {
  switch (origin) {
    case SEEK_SET_:
      return filp->f_pos = offset;
    case SEEK_CUR_:
      return filp->f_pos += offset;
    default:
      return -EINVAL;
  }
}

// The position moves even when its value cannot be answered in 32 bits.
off_t sys_lseek(unsigned int fd, off_t offset, unsigned int origin) {
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  off_t retval = -EINVAL;
  if (origin <= SEEK_END_) {
    loff_t res = vfs_llseek(filp, offset, (int)origin);
    retval = (off_t)res;
    if (res != (loff_t)retval) retval = -EOVERFLOW;
  }
  fput_light(filp, fput_needed);
  return retval;
}
EXPORT_SYMBOL(sys_lseek);

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t* result,
                unsigned int origin) {
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  long retval = -EINVAL;
  if (origin <= SEEK_END_) {
    loff_t offset = vfs_llseek(filp, (loff_t)((u64)offset_high << 32 | offset_low), (int)origin);
    retval = (long)offset;
    if (offset >= 0) retval = copy_to_user(result, &offset, sizeof offset) ? -EFAULT : 0;
  }
  fput_light(filp, fput_needed);
  return retval;
}

// ---- reading and writing ----

ssize_t do_sync_read(file* filp, char* buf, size_t len, loff_t* ppos) {
  kiocb kiocb;
  init_sync_kiocb(&kiocb, filp);
  kiocb.ki_pos = *ppos;
  ssize_t ret = filp->f_op->aio_read(&kiocb, buf, len, kiocb.ki_pos);
  if (ret == -EIOCBQUEUED) ret = wait_on_sync_kiocb(&kiocb);
  *ppos = kiocb.ki_pos;
  return ret;
}
EXPORT_SYMBOL(do_sync_read);

ssize_t do_sync_write(file* filp, const char* buf, size_t len, loff_t* ppos) {
  kiocb kiocb;
  init_sync_kiocb(&kiocb, filp);
  kiocb.ki_pos = *ppos;
  ssize_t ret = filp->f_op->aio_write(&kiocb, buf, len, kiocb.ki_pos);
  if (ret == -EIOCBQUEUED) ret = wait_on_sync_kiocb(&kiocb);
  *ppos = kiocb.ki_pos;
  return ret;
}
EXPORT_SYMBOL(do_sync_write);

ssize_t vfs_read(file* filp, char* buf, size_t count, loff_t* pos) {
  if (!(filp->f_mode & FILE_MODE_READ)) return -EBADF;
  const file_operations* fop = filp->f_op;
  if (!fop || (!fop->read && !fop->aio_read)) return -EINVAL;
  ssize_t ret = locks_verify_area(FLOCK_VERIFY_READ, filp->f_dentry->d_inode, filp, *pos, count);
  if (ret) return ret;
  ret = fop->read ? fop->read(filp, buf, count, pos) : do_sync_read(filp, buf, count, pos);
  if (ret > 0) dnotify_parent(filp->f_dentry, DN_ACCESS);
  return ret;
}
EXPORT_SYMBOL(vfs_read);

ssize_t vfs_write(file* filp, const char* buf, size_t count, loff_t* pos) {
  if (!(filp->f_mode & FILE_MODE_WRITE)) return -EBADF;
  const file_operations* fop = filp->f_op;
  if (!fop || (!fop->write && !fop->aio_write)) return -EINVAL;
  ssize_t ret = locks_verify_area(FLOCK_VERIFY_WRITE, filp->f_dentry->d_inode, filp, *pos, count);
  if (ret) return ret;
  ret = fop->write ? fop->write(filp, buf, count, pos) : do_sync_write(filp, buf, count, pos);
  if (ret > 0) dnotify_parent(filp->f_dentry, DN_MODIFY);
  return ret;
}
EXPORT_SYMBOL(vfs_write);

ssize_t sys_read(unsigned int fd, char* buf, size_t count) {
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  ssize_t ret = vfs_read(filp, buf, count, &filp->f_pos);
  fput_light(filp, fput_needed);
  return ret;
}
EXPORT_SYMBOL(sys_read);

ssize_t sys_write(unsigned int fd, const char* buf, size_t count) {
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  ssize_t ret = vfs_write(filp, buf, count, &filp->f_pos);
  fput_light(filp, fput_needed);
  return ret;
}

ssize_t sys_pread64(unsigned int fd, char* buf, size_t count, loff_t pos) {
  if (pos < 0) return -EINVAL;
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  ssize_t ret = vfs_read(filp, buf, count, &pos);
  fput_light(filp, fput_needed);
  return ret;
}

ssize_t sys_pwrite64(unsigned int fd, const char* buf, size_t count, loff_t pos) {
  if (pos < 0) return -EINVAL;
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  ssize_t ret = vfs_write(filp, buf, count, &pos);
  fput_light(filp, fput_needed);
  return ret;
}

// ---- vectored I/O ----

unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to) {
  unsigned long seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = to - len;
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}
EXPORT_SYMBOL(iov_shorten);

namespace {

ssize_t do_readv_writev(int type, file* filp, const iovec* uvector, unsigned long nr_segs, loff_t* pos) {
  iovec iovstack[kFastIov];
  iovec* iov = iovstack;
  ssize_t ret = 0;
  if (!nr_segs) goto out;
  ret = -EINVAL;
  if (nr_segs > UIO_MAXIOV || !filp->f_op) goto out;
  if (nr_segs > kFastIov) {
    ret = -ENOMEM;
    iov = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      iov = iovstack;
      goto out;
    }
  }
  ret = -EFAULT;
  if (copy_from_user(iov, uvector, nr_segs * sizeof(iovec))) goto out;
  {
    // Lengths and their sum as signed counts: a segment of 2 GB or more, or a sum past it, is
    // refused before anything is transferred.
    ssize_t tot_len = 0;
    ret = -EINVAL;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
      ssize_t len = (ssize_t)iov[seg].iov_len;
      if (len < 0) goto out;
      ssize_t sum = (ssize_t)((size_t)tot_len + (size_t)len);
      if (sum < tot_len) goto out;
      tot_len = sum;
    }
    ret = 0;
    if (!tot_len) goto out;
    ret = locks_verify_area(type == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE, filp->f_dentry->d_inode, filp,
                            *pos, (size_t)tot_len);
    if (ret) goto out;
  }
  {
    const file_operations* fop = filp->f_op;
    int (*fnv)(file*, const iovec*, unsigned long, loff_t*) = type == READ ? fop->readv : fop->writev;
    if (fnv) {
      ret = fnv(filp, iov, nr_segs, pos);
      goto out;
    }
    // One call per segment: a short transfer ends the loop, an error only answers when nothing
    // was transferred before it.
    ret = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
      char* base = static_cast<char*>(iov[seg].iov_base);
      size_t len = iov[seg].iov_len;
      ssize_t nr = type == READ ? fop->read(filp, base, len, pos) : fop->write(filp, base, len, pos);
      if (nr < 0) {
        if (!ret) ret = nr;
        break;
      }
      ret += nr;
      if ((size_t)nr != len) break;
    }
  }
out:
  if (iov != iovstack) kfree(iov);
  // A read of nothing is an access too.
  if (ret + (type == READ) > 0) dnotify_parent(filp->f_dentry, type == READ ? DN_ACCESS : DN_MODIFY);
  return ret;
}

}  // namespace

ssize_t vfs_readv(file* filp, const iovec* vec, unsigned long vlen, loff_t* pos) {
  if (!(filp->f_mode & FILE_MODE_READ)) return -EBADF;
  if (!filp->f_op || (!filp->f_op->readv && !filp->f_op->read)) return -EINVAL;
  return do_readv_writev(READ, filp, vec, vlen, pos);
}
EXPORT_SYMBOL(vfs_readv);

ssize_t vfs_writev(file* filp, const iovec* vec, unsigned long vlen, loff_t* pos) {
  if (!(filp->f_mode & FILE_MODE_WRITE)) return -EBADF;
  if (!filp->f_op || (!filp->f_op->writev && !filp->f_op->write)) return -EINVAL;
  return do_readv_writev(WRITE, filp, vec, vlen, pos);
}
EXPORT_SYMBOL(vfs_writev);

ssize_t sys_readv(unsigned long fd, const iovec* vec, unsigned long vlen) {
  int fput_needed;
  file* filp = fget_light((unsigned int)fd, &fput_needed);
  if (!filp) return -EBADF;
  ssize_t ret = vfs_readv(filp, vec, vlen, &filp->f_pos);
  fput_light(filp, fput_needed);
  return ret;
}

ssize_t sys_writev(unsigned long fd, const iovec* vec, unsigned long vlen) {
  int fput_needed;
  file* filp = fget_light((unsigned int)fd, &fput_needed);
  if (!filp) return -EBADF;
  ssize_t ret = vfs_writev(filp, vec, vlen, &filp->f_pos);
  fput_light(filp, fput_needed);
  return ret;
}

// ---- sendfile ----

namespace {

// count bytes of in_fd from *ppos (null: its own position) to out_fd's sendpage; max bounds the
// position reached (0: the smaller of the two instances' s_maxbytes).
ssize_t do_sendfile(int out_fd, int in_fd, loff_t* ppos, size_t count, loff_t max) {
  int in_needed, out_needed;
  file* in_file = fget_light((unsigned int)in_fd, &in_needed);
  if (!in_file) return -EBADF;
  ssize_t retval = -EBADF;
  file* out_file = nullptr;
  inode* in_inode = in_file->f_dentry ? in_file->f_dentry->d_inode : nullptr;
  inode* out_inode;
  loff_t pos;
  if (!(in_file->f_mode & FILE_MODE_READ)) goto put_in;
  retval = -EINVAL;
  if (!in_inode || !in_file->f_op || !in_file->f_op->sendfile) goto put_in;
  if (!ppos) ppos = &in_file->f_pos;
  retval = locks_verify_area(FLOCK_VERIFY_READ, in_inode, in_file, *ppos, count);
  if (retval) goto put_in;

  retval = -EBADF;
  out_file = fget_light((unsigned int)out_fd, &out_needed);
  if (!out_file) goto put_in;
  if (!(out_file->f_mode & FILE_MODE_WRITE)) goto put_out;
  retval = -EINVAL;
  if (!out_file->f_op || !out_file->f_op->sendpage) goto put_out;
  out_inode = out_file->f_dentry->d_inode;
  retval = locks_verify_area(FLOCK_VERIFY_WRITE, out_inode, out_file, out_file->f_pos, count);
  if (retval) goto put_out;

  if (!max) max = in_inode->i_sb->s_maxbytes < out_inode->i_sb->s_maxbytes ? in_inode->i_sb->s_maxbytes
                                                                              : out_inode->i_sb->s_maxbytes;
  pos = *ppos;
  retval = -EINVAL;
  if (pos < 0) goto put_out;
  if (pos + (loff_t)count > max) {
    retval = -EOVERFLOW;
    if (pos >= max) goto put_out;
    count = (size_t)(max - pos);
  }
  retval = in_file->f_op->sendfile(in_file, ppos, count, file_send_actor, out_file);
  if (*ppos > max) retval = -EOVERFLOW;
put_out:
  fput_light(out_file, out_needed);
put_in:
  fput_light(in_file, in_needed);
  return retval;
}

}  // namespace

// The new position is written back after the data went: a failed write-back answers -EFAULT.
ssize_t sys_sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
  off_t off;
  if (get_user(off, offset)) return -EFAULT;
  loff_t pos = off;
  ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, kMaxNonLfs);
  if (put_user((off_t)pos, offset)) return -EFAULT;
  return ret;
}

ssize_t sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count) {
  if (!offset) return do_sendfile(out_fd, in_fd, nullptr, count, 0);
  loff_t pos;
  if (copy_from_user(&pos, offset, sizeof pos)) return -EFAULT;
  ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
  if (copy_to_user(offset, &pos, sizeof pos)) return -EFAULT;
  return ret;
}

// ---- a table for read-only files ----

namespace {

constexpr file_operations ro_fops() {
  file_operations f = {};
  f.llseek = generic_file_llseek;
  f.read = generic_file_read;
  f.mmap = generic_file_readonly_mmap;
  f.sendfile = generic_file_sendfile;
  return f;
}

}  // namespace

constinit const file_operations generic_ro_fops = ro_fops();
EXPORT_SYMBOL(generic_ro_fops);

}  // namespace tavro
