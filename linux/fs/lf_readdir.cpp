// lf_readdir: listing directories. vfs_readdir hands a file system's readdir a fill callback;
// the three system calls lay the entries out in the three user formats of i386, byte by byte.
// Bytes of a record the format leaves open (between a name's NUL and its type byte, or behind
// the NUL) are never written: the caller's buffer keeps them.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/module.h"
#include "linux/syscalls.h"

namespace tavro {

int vfs_readdir(file* filp, filldir_t filler, void* buf) {
  if (!filp->f_op || !filp->f_op->readdir) return -ENOTDIR;
  inode* inode = filp->f_dentry->d_inode;
  down(&inode->i_sem);
  int res = -ENOENT;
  // A directory removed while it was open lists nothing.
  if (!(inode->i_flags & INODE_FL_DEAD)) {
    res = filp->f_op->readdir(filp, buf, filler);
    update_atime(inode);
  }
  up(&inode->i_sem);
  return res;
}
EXPORT_SYMBOL(vfs_readdir);

namespace {

// Stores of the callbacks: each checked, so a buffer that went away meanwhile faults nothing.
template <typename T>
bool store(u8* at, T value) {
  return copy_to_user(at, &value, sizeof value) == 0;
}

// ---- old_linux_dirent: one entry per call ----

struct readdir_callback {
  u8* dirent;
  int result;  // 0 before the entry, 1 after, -EFAULT on a fault
};

int fillonedir(void* buf, const char* name, int namlen, loff_t offset, ino_t ino, unsigned) {
  auto* cb = static_cast<readdir_callback*>(buf);
  // One entry only: the file system keeps its position on the next.
  if (cb->result) return -EINVAL;
  cb->result = 1;
  u8* d = cb->dirent;
  if (namlen < 0 || !access_ok(VERIFY_WRITE, d, (unsigned long)namlen + 11) || !store<u32>(d, ino) ||
      !store<u32>(d + 4, (u32)offset) || !store<u16>(d + 8, (u16)namlen) ||
      copy_to_user(d + 10, name, (unsigned long)namlen) || !store<u8>(d + 10 + namlen, 0)) {
    cb->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

// ---- linux_dirent and linux_dirent64 ----

struct getdents_callback {
  u8* current_dir;  // where the next record goes
  u8* previous;     // the last record written, or null
  int count;        // bytes left
  int error;
};

int filldir(void* buf, const char* name, int namlen, loff_t offset, ino_t ino, unsigned type) {
  auto* cb = static_cast<getdents_callback*>(buf);
  cb->error = -EINVAL;
  int reclen = (namlen + 15) & ~3;
  if (namlen < 0 || reclen > cb->count) return -EINVAL;
  if (cb->previous && !store<u32>(cb->previous + 4, (u32)offset)) return cb->error = -EFAULT;
  u8* d = cb->current_dir;
  if (!store<u32>(d, ino) || !store<u16>(d + 8, (u16)reclen) ||
      copy_to_user(d + 10, name, (unsigned long)namlen) || !store<u8>(d + 10 + namlen, 0) ||
      !store<u8>(d + reclen - 1, (u8)type))
    return cb->error = -EFAULT;
  cb->previous = d;
  cb->current_dir = d + reclen;
  cb->count -= reclen;
  return 0;
}

int filldir64(void* buf, const char* name, int namlen, loff_t offset, ino_t ino, unsigned type) {
  auto* cb = static_cast<getdents_callback*>(buf);
  cb->error = -EINVAL;
  int reclen = (namlen + 27) & ~7;
  if (namlen < 0 || reclen > cb->count) return -EINVAL;
  if (cb->previous && !store<s64>(cb->previous + 8, offset)) return cb->error = -EFAULT;
  u8* d = cb->current_dir;
  // d_off 0 until the next entry or the call's end gives it.
  if (!store<u64>(d, (u64)ino) || !store<s64>(d + 8, 0) || !store<u16>(d + 16, (u16)reclen) ||
      !store<u8>(d + 18, (u8)type) || copy_to_user(d + 19, name, (unsigned long)namlen) ||
      !store<u8>(d + 19 + namlen, 0))
    return cb->error = -EFAULT;
  cb->previous = d;
  cb->current_dir = d + reclen;
  cb->count -= reclen;
  return 0;
}

// The two getdents calls: size - count bytes stored, the last record's d_off the position
// after it (its low 32 bits in linux_dirent, at d_off_at), or the callback's error.
long getdents(unsigned int fd, void* dirent, unsigned int count, filldir_t filler, bool wide) {
  if (!access_ok(VERIFY_WRITE, dirent, count)) return -EFAULT;
  file* filp = fget(fd);
  if (!filp) return -EBADF;
  getdents_callback cb = {static_cast<u8*>(dirent), nullptr, (int)count, 0};
  long error = vfs_readdir(filp, filler, &cb);
  if (error >= 0) {
    error = cb.error;
    if (cb.previous) {
      bool stored = wide ? store<s64>(cb.previous + 8, filp->f_pos)
                         : store<u32>(cb.previous + 4, (u32)filp->f_pos);
      error = stored ? (long)count - cb.count : -EFAULT;
    }
  }
  fput(filp);
  return error;
}

}  // namespace

long old_readdir(unsigned int fd, struct old_linux_dirent* dirent, unsigned int) {
  file* filp = fget(fd);
  if (!filp) return -EBADF;
  readdir_callback cb = {reinterpret_cast<u8*>(dirent), 0};
  long error = vfs_readdir(filp, fillonedir, &cb);
  if (error >= 0) error = cb.result;
  fput(filp);
  return error;
}

long sys_getdents(unsigned int fd, struct linux_dirent* dirent, unsigned int count) {
  return getdents(fd, dirent, count, filldir, false);
}

long sys_getdents64(unsigned int fd, struct linux_dirent64* dirent, unsigned int count) {
  return getdents(fd, dirent, count, filldir64, true);
}

}  // namespace tavro
