// lf_xattr: the extended-attribute calls. Names and values are copied in and out of the
// caller's memory within their limits, the "security." names need the administration
// capability, and the inode's own operations keep the attributes; setting and removing run
// under the inode's i_sem. Each call has a path form, an "l" form that does not follow a
// final link, and a descriptor form.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/namei.h"
#include "linux/slab.h"
#include "linux/syscalls.h"

namespace tavro {

namespace {

constexpr u32 XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr size_t XATTR_NAME_MAX = 255, XATTR_SIZE_MAX = 65536;

// The caller's name into kname (256 bytes): 0, the copy's fault, or -ERANGE when empty or too
// long.
long copy_name(char* kname, const char* name) {
  long n = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);
  if (n < 0) return n;
  if (n == 0 || n == (long)XATTR_NAME_MAX + 1) return -ERANGE;
  return 0;
}

long setxattr(dentry* d, char* name, void* value, size_t size, int flags) {
  if ((u32)flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  char kname[XATTR_NAME_MAX + 1];
  long error = copy_name(kname, name);
  if (error) return error;
  void* kvalue = nullptr;
  if (size) {
    if (size > XATTR_SIZE_MAX) return -E2BIG;
    kvalue = kmalloc(size, GFP_KERNEL);
    if (!kvalue) return -ENOMEM;
    if (copy_from_user(kvalue, value, size)) {
      kfree(kvalue);
      return -EFAULT;
    }
  }
  inode* inode = d->d_inode;
  error = -EOPNOTSUPP;
  if (inode->i_op && inode->i_op->setxattr) {
    down(&inode->i_sem);
    error = cap_inode_setxattr(d, kname, kvalue, size, flags);
    if (!error) error = inode->i_op->setxattr(d, kname, kvalue, (unsigned int)size, flags);
    up(&inode->i_sem);
  }
  kfree(kvalue);
  return error;
}

// The reading calls' common end: a positive answer copied out when there is a buffer; -ERANGE
// at the largest size means no buffer could ever do.
ssize_t copy_answer(ssize_t error, void* to, const void* from, size_t size) {
  if (error > 0 && size) {
    if (copy_to_user(to, from, (unsigned long)error)) error = -EFAULT;
  } else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
    error = -E2BIG;
  }
  return error;
}

ssize_t getxattr(dentry* d, char* name, void* value, size_t size) {
  char kname[XATTR_NAME_MAX + 1];
  long error = copy_name(kname, name);
  if (error) return error;
  void* kvalue = nullptr;
  if (size) {
    if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
    kvalue = kmalloc(size, GFP_KERNEL);
    if (!kvalue) return -ENOMEM;
  }
  inode* inode = d->d_inode;
  error = -EOPNOTSUPP;
  if (inode->i_op && inode->i_op->getxattr) {
    error = inode->i_op->getxattr(d, kname, kvalue, (unsigned int)size);
    error = copy_answer(error, value, kvalue, size);
  }
  kfree(kvalue);
  return error;
}

ssize_t listxattr(dentry* d, char* list, size_t size) {
  char* klist = nullptr;
  if (size) {
    if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
    klist = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!klist) return -ENOMEM;
  }
  inode* inode = d->d_inode;
  ssize_t error = -EOPNOTSUPP;
  if (inode->i_op && inode->i_op->listxattr) {
    error = inode->i_op->listxattr(d, klist, (unsigned int)size);
    error = copy_answer(error, list, klist, size);
  }
  kfree(klist);
  return error;
}

long removexattr(dentry* d, char* name) {
  char kname[XATTR_NAME_MAX + 1];
  long error = copy_name(kname, name);
  if (error) return error;
  inode* inode = d->d_inode;
  if (!inode->i_op || !inode->i_op->removexattr) return -EOPNOTSUPP;
  error = cap_inode_removexattr(d, kname);
  if (error) return error;
  down(&inode->i_sem);
  error = inode->i_op->removexattr(d, kname);
  up(&inode->i_sem);
  return error;
}

// The common routine on the dentry of a path (following a final link or not) or of a
// descriptor.
template <typename Fn>
long on_path(const char* path, unsigned int follow, Fn fn) {
  nameidata nd;
  long error = __user_walk(path, follow, &nd);
  if (error) return error;
  error = fn(nd.dentry);
  path_release(&nd);
  return error;
}

template <typename Fn>
long on_fd(int fd, Fn fn) {
  file* f = fget((unsigned int)fd);
  if (!f) return -EBADF;
  long error = fn(f->f_dentry);
  fput(f);
  return error;
}

}  // namespace

long sys_setxattr(char* path, char* name, void* value, size_t size, int flags) {
  return on_path(path, ND_FOLLOW, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
long sys_lsetxattr(char* path, char* name, void* value, size_t size, int flags) {
  return on_path(path, 0, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
long sys_fsetxattr(int fd, char* name, void* value, size_t size, int flags) {
  return on_fd(fd, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}

ssize_t sys_getxattr(char* path, char* name, void* value, size_t size) {
  return on_path(path, ND_FOLLOW, [&](dentry* d) { return (long)getxattr(d, name, value, size); });
}
ssize_t sys_lgetxattr(char* path, char* name, void* value, size_t size) {
  return on_path(path, 0, [&](dentry* d) { return (long)getxattr(d, name, value, size); });
}
ssize_t sys_fgetxattr(int fd, char* name, void* value, size_t size) {
  return on_fd(fd, [&](dentry* d) { return (long)getxattr(d, name, value, size); });
}

ssize_t sys_listxattr(char* path, char* list, size_t size) {
  return on_path(path, ND_FOLLOW, [&](dentry* d) { return (long)listxattr(d, list, size); });
}
ssize_t sys_llistxattr(char* path, char* list, size_t size) {
  return on_path(path, 0, [&](dentry* d) { return (long)listxattr(d, list, size); });
}
ssize_t sys_flistxattr(int fd, char* list, size_t size) {
  return on_fd(fd, [&](dentry* d) { return (long)listxattr(d, list, size); });
}

long sys_removexattr(char* path, char* name) {
  return on_path(path, ND_FOLLOW, [&](dentry* d) { return removexattr(d, name); });
}
long sys_lremovexattr(char* path, char* name) {
  return on_path(path, 0, [&](dentry* d) { return removexattr(d, name); });
}
long sys_fremovexattr(int fd, char* name) {
  return on_fd(fd, [&](dentry* d) { return removexattr(d, name); });
}

}  // namespace tavro
