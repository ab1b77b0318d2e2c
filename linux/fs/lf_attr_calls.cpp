// lf_attr_calls: the calls that read a file system's statistics and change one attribute of
// a file, or the calling task's view of the tree. Every change goes through notify_change
// under the inode's i_sem.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/statfs.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/time.h"
#include "linux/tty.h"

namespace tavro {

// Resolves a path or a descriptor to a dentry, refuses what the mount or the inode's flags forbid,
// and passes the rest to the file system layer. Path calls hold a nameidata from __user_walk and
// descriptor calls a file from fget; once taken, that reference is dropped on the error paths too.
// An attribute change is an iattr built on the stack, whose ia_valid bits tell notify_change which
// fields count. The 32-bit and 64-bit forms share their workers and differ in how they widen a
// length or lay out a record.
void tty_vhangup(tty_struct* tty);

namespace {

constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr u32 kMaxNonLfs = 0x7FFFFFFF;

bool rdonly(const inode* inode) { return inode->i_sb->s_flags & MS_RDONLY; }
bool immutable(const inode* inode) { return inode->i_flags & INODE_FL_IMMUTABLE; }
bool append_only(const inode* inode) { return inode->i_flags & INODE_FL_APPEND; }
// The mark is set-group-id without group execute: 02644 masks to 02000 and matches, while 02755
// masks to 02010 and is an ordinary set-group-id program.
bool mandatory_lock(const inode* inode) {
  return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The change under the inode's i_sem.
int change_locked(dentry* dentry, iattr* attr) {
  inode* inode = dentry->d_inode;
  down(&inode->i_sem);
  int error = notify_change(dentry, attr);
  up(&inode->i_sem);
  return error;
}

}  // namespace

// ---- statistics ----

int vfs_statfs(super_block* sb, kstatfs* buf) {
  if (!sb) return -ENODEV;
  if (!sb->s_op->statfs) return -ENOSYS;
  // Zeroed first, so that a field the file system leaves alone reads as 0 and the f_frsize test
  // below can tell it was not filled in.
  memset(buf, 0, sizeof *buf);
  int retval = sb->s_op->statfs(sb, buf);
  if (!retval && !buf->f_frsize) buf->f_frsize = buf->f_bsize;
  return retval;
}
EXPORT_SYMBOL(vfs_statfs);

namespace {

int copy_statfs(super_block* sb, statfs* buf) {
  kstatfs st;
  int retval = vfs_statfs(sb, &st);
  if (retval) return retval;
  return copy_to_user(buf, &st, sizeof st) ? -EFAULT : 0;
}

int copy_statfs64(super_block* sb, statfs64* buf) {
  kstatfs st;
  int retval = vfs_statfs(sb, &st);
  if (retval) return retval;
  statfs64 tmp = {};
  tmp.f_type = st.f_type;
  tmp.f_bsize = st.f_bsize;
  tmp.f_blocks = st.f_blocks;
  tmp.f_bfree = st.f_bfree;
  tmp.f_bavail = st.f_bavail;
  tmp.f_files = st.f_files;
  tmp.f_ffree = st.f_ffree;
  tmp.f_fsid[0] = st.f_fsid[0];
  tmp.f_fsid[1] = st.f_fsid[1];
  tmp.f_namelen = st.f_namelen;
  tmp.f_frsize = st.f_frsize;
  return copy_to_user(buf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// Record is deduced from both the buffer and the copy function, so pairing a statfs64 buffer with
// copy_statfs does not compile. The walk's reference keeps the superblock in use until the copy is
// done.
template <typename Record>
long statfs_by_name(const char* path, Record* buf, int (*copy)(super_block*, Record*)) {
  nameidata nd;
  int error = __user_walk(path, ND_FOLLOW, &nd);
  if (!error) {
    error = copy(nd.dentry->d_inode->i_sb, buf);
    path_release(&nd);
  }
  return error;
}

template <typename Record>
long statfs_by_fd(unsigned int fd, Record* buf, int (*copy)(super_block*, Record*)) {
  file* f = fget(fd);
  if (!f) return -EBADF;
  int error = copy(f->f_dentry->d_inode->i_sb, buf);
  fput(f);
  return error;
}

}  // namespace

long sys_statfs(const char* path, statfs* buf) { return statfs_by_name(path, buf, copy_statfs); }
long sys_fstatfs(unsigned int fd, statfs* buf) { return statfs_by_fd(fd, buf, copy_statfs); }
long sys_statfs64(const char* path, size_t sz, statfs64* buf) {
  if (sz != sizeof *buf) return -EINVAL;
  return statfs_by_name(path, buf, copy_statfs64);
}
long sys_fstatfs64(unsigned int fd, size_t sz, statfs64* buf) {
  if (sz != sizeof *buf) return -EINVAL;
  return statfs_by_fd(fd, buf, copy_statfs64);
}

// ---- truncation ----

namespace {

// The order of the checks decides which error is seen: a directory gives -EISDIR, another
// non-regular file -EINVAL, and leases are broken only after the permission and flag checks pass.
long do_sys_truncate(const char* path, loff_t length) {
  if (length < 0) return -EINVAL;
  nameidata nd;
  int error = __user_walk(path, ND_FOLLOW, &nd);
  if (error) return error;
  inode* inode = nd.dentry->d_inode;
  error = -EISDIR;
  if (S_ISDIR(inode->i_mode)) goto out;
  error = -EINVAL;
  if (!S_ISREG(inode->i_mode)) goto out;
  error = permission(inode, ACC_WRITE, &nd);
  if (error) goto out;
  error = -EROFS;
  if (rdonly(inode)) goto out;
  error = -EPERM;
  if (immutable(inode) || append_only(inode)) goto out;
  if (inode->i_flock) {
    error = __break_lease(inode, FILE_MODE_WRITE);
    if (error) goto out;
  }
  // Counts this call as a writer until the atomic_dec below. A failure has counted nothing, so it
  // jumps past that decrement.
  error = get_write_access(inode);
  if (error) goto out;
  if (inode->i_flock && mandatory_lock(inode)) {
    loff_t size = i_size_read(inode);
    // The area checked is what the change removes or adds: from size 1000 to length 400 it is 600
    // bytes at 400, and to length 1500 it is 500 bytes at 1000.
    loff_t start = length < size ? length : size;
    loff_t len = length < size ? size - length : length - size;
    error = locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, nullptr, start, (size_t)len);
  }
  if (!error) error = do_truncate(nd.dentry, length);
  atomic_dec(&inode->i_writecount);
out:
  path_release(&nd);
  return error;
}

// The descriptor's open mode stands in for the permission check that the path form makes. small
// marks the 32-bit call.
long do_sys_ftruncate(unsigned int fd, loff_t length, bool small) {
  if (length < 0) return -EINVAL;
  file* f = fget(fd);
  if (!f) return -EBADF;
  dentry* dentry = f->f_dentry;
  inode* inode = dentry->d_inode;
  long error = -EINVAL;
  if (!S_ISREG(inode->i_mode) || !(f->f_mode & FILE_MODE_WRITE)) goto out;
  // Without the large-file flag the 32-bit call stops at 2147483647: a length of 0x7FFFFFFF passes
  // and 0x80000000 gives -EINVAL.
  if (small && !(f->f_flags & FILE_FL_LARGEFILE) && length > kMaxNonLfs) goto out;
  error = -EPERM;
  if (append_only(inode)) goto out;
  error = 0;
  if (inode->i_flock && mandatory_lock(inode)) {
    loff_t size = i_size_read(inode);
    loff_t start = length < size ? length : size;
    loff_t len = length < size ? size - length : length - size;
    error = locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, f, start, (size_t)len);
  }
  if (!error) error = do_truncate(dentry, length);
out:
  fput(f);
  return error;
}

}  // namespace

// The 32-bit length is signed: 2 GB and more are negative.
long sys_truncate(const char* path, unsigned long length) { return do_sys_truncate(path, (s32)length); }
// Widened without a sign, unlike the path form: 0x80000000 becomes 2147483648, so the large-file
// test decides on it and not the test for negative lengths.
long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, (loff_t)(u32)length, true); }
long sys_truncate64(const char* path, loff_t length) { return do_sys_truncate(path, length); }
long sys_ftruncate64(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, false); }

// ---- times ----

namespace {

// times: the access and modification times to set, or null for now.
long set_times(const char* filename, const timespec* times) {
  nameidata nd;
  int error = __user_walk(filename, ND_FOLLOW, &nd);
  if (error) return error;
  inode* inode = nd.dentry->d_inode;
  iattr newattrs = {};
  newattrs.ia_valid = IA_ATIME | IA_MTIME | IA_CTIME;
  error = -EROFS;
  if (rdonly(inode)) goto out;
  if (times) {
    error = -EPERM;
    if (append_only(inode) || immutable(inode)) goto out;
    newattrs.ia_atime = times[0];
    newattrs.ia_mtime = times[1];
    // With these bits notify_change keeps the two values instead of stamping the current time, and
    // inode_change_ok, where it is used, asks for ownership or CAP_FOWNER.
    newattrs.ia_valid |= IA_ATIME_SET | IA_MTIME_SET;
  } else {
    // Setting the times to now asks for less: the owner may do it, and so may a caller with write
    // permission, even on an append-only file.
    error = -EACCES;
    if (immutable(inode)) goto out;
    if (current->fsuid != inode->i_uid) {
      error = permission(inode, ACC_WRITE, &nd);
      if (error) goto out;
    }
  }
  error = change_locked(nd.dentry, &newattrs);
out:
  path_release(&nd);
  return error;
}

}  // namespace

long sys_utime(char* filename, utimbuf* times) {
  timespec t[2] = {};
  if (times) {
    // The modification time is read only once the access time could be.
    const char* rec = reinterpret_cast<const char*>(times);
    // The record is read as two 32-bit counts of seconds, at offsets 0 and 4; the nanoseconds stay
    // 0.
    s32 actime, modtime;
    if (get_user(actime, reinterpret_cast<const s32*>(rec)) ||
        get_user(modtime, reinterpret_cast<const s32*>(rec + 4)))
      return -EFAULT;
    t[0].tv_sec = actime;
    t[1].tv_sec = modtime;
  }
  return set_times(filename, times ? t : nullptr);
}

long do_utimes(char* filename, timeval* times) {
  timespec t[2] = {};
  if (times) {
    for (int i = 0; i < 2; i++) t[i] = {times[i].tv_sec, times[i].tv_usec * 1000};
  }
  return set_times(filename, times ? t : nullptr);
}

long sys_utimes(char* filename, timeval* utimes) {
  timeval times[2];
  if (utimes && copy_from_user(times, utimes, sizeof times)) return -EFAULT;
  return do_utimes(filename, utimes ? times : nullptr);
}

// ---- access ----

long sys_access(const char* filename, int mode) {
  if (mode & ~7) return -EINVAL;
  task_struct* t = current;
  // The answer is for the real user, so the real ids are in place before the walk and count for
  // its directory searches too. All three values are restored at the single exit below; a return
  // added in between would leave the task with the wrong identity.
  u32 old_fsuid = t->fsuid, old_fsgid = t->fsgid, old_cap = t->cap_effective;
  t->fsuid = t->uid;
  t->fsgid = t->gid;
  // Real uid 0 gets its permitted capabilities and other users none, so a set-user-id program run
  // by uid 1000 is checked with an empty set.
  t->cap_effective = t->uid ? 0 : t->cap_permitted;
  nameidata nd;
  int res = __user_walk(filename, ND_FOLLOW | ND_ACCESS, &nd);
  if (!res) {
    inode* inode = nd.dentry->d_inode;
    res = permission(inode, mode, &nd);
    // Writing to a device node, fifo or socket does not write to the file system holding the node,
    // so a read-only mount does not refuse it.
    if (!res && (mode & ACC_WRITE) && rdonly(inode) && !S_ISCHR(inode->i_mode) && !S_ISBLK(inode->i_mode) &&
        !S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode))
      res = -EROFS;
    path_release(&nd);
  }
  t->fsuid = old_fsuid;
  t->fsgid = old_fsgid;
  t->cap_effective = old_cap;
  return res;
}

// ---- the task's view ----

long sys_chdir(const char* filename) {
  nameidata nd;
  int error = __user_walk(filename, ND_FOLLOW | ND_DIRECTORY, &nd);
  if (error) return error;
  error = permission(nd.dentry->d_inode, ACC_EXEC, &nd);
  if (!error) set_fs_pwd(current->fs, nd.mnt, nd.dentry);
  path_release(&nd);
  return error;
}

long sys_fchdir(unsigned int fd) {
  file* f = fget(fd);
  if (!f) return -EBADF;
  inode* inode = f->f_dentry->d_inode;
  int error = -ENOTDIR;
  if (S_ISDIR(inode->i_mode)) {
    error = permission(inode, ACC_EXEC, nullptr);
    if (!error) set_fs_pwd(current->fs, f->f_vfsmnt, f->f_dentry);
  }
  fput(f);
  return error;
}

long sys_chroot(const char* filename) {
  nameidata nd;
  int error = __user_walk(filename, ND_FOLLOW | ND_DIRECTORY | ND_NOALT, &nd);
  if (error) return error;
  error = permission(nd.dentry->d_inode, ACC_EXEC, &nd);
  // Asked only after the walk and the search check, so their errors win over -EPERM.
  if (!error && !capable(CAP_SYS_CHROOT)) error = -EPERM;
  if (!error) {
    set_fs_root(current->fs, nd.mnt, nd.dentry);
    set_fs_altroot();
  }
  path_release(&nd);
  return error;
}

// ---- mode and owner ----

namespace {

long chmod_dentry(dentry* dentry, mode_t mode) {
  inode* inode = dentry->d_inode;
  if (rdonly(inode)) return -EROFS;
  if (immutable(inode) || append_only(inode)) return -EPERM;
  // Taken here and not through change_locked, because the new mode is built from i_mode, which
  // must not change before notify_change has run.
  down(&inode->i_sem);
  // All ones asks for no new mode; the change still goes ahead with the present bits and IA_CTIME.
  if (mode == (mode_t)0xFFFF) mode = inode->i_mode;
  iattr newattrs = {};
  // The caller supplies the low twelve bits and the file type stays: 0100644 with 0755 gives
  // 0100755.
  newattrs.ia_mode = (umode_t)((mode & 07777) | (inode->i_mode & ~07777));
  newattrs.ia_valid = IA_MODE | IA_CTIME;
  int error = notify_change(dentry, &newattrs);
  up(&inode->i_sem);
  return error;
}

long chown_common(dentry* dentry, uid_t user, gid_t group) {
  inode* inode = dentry->d_inode;
  if (!inode) {
    printk(KERN_ERR "chown_common: NULL inode\n");
    return -ENOENT;
  }
  if (rdonly(inode)) return -EROFS;
  if (immutable(inode) || append_only(inode)) return -EPERM;
  iattr newattrs = {};
  newattrs.ia_valid = IA_CTIME;
  if (user != (uid_t)-1) {
    newattrs.ia_valid |= IA_UID;
    newattrs.ia_uid = user;
  }
  if (group != (gid_t)-1) {
    newattrs.ia_valid |= IA_GID;
    newattrs.ia_gid = group;
  }
  // Set-id rights must not pass to a new owner. notify_change turns the flags into a mode change:
  // 06755 becomes 0755, while 02644 keeps its bit because group execute is off. This happens even
  // when both ids are -1.
  if (!S_ISDIR(inode->i_mode)) newattrs.ia_valid |= IA_KILL_SUID | IA_KILL_SGID;
  return change_locked(dentry, &newattrs);
}

template <typename F>
long by_name(const char* filename, unsigned int flags, F change) {
  nameidata nd;
  int error = __user_walk(filename, flags, &nd);
  if (error) return error;
  long ret = change(nd.dentry);
  path_release(&nd);
  return ret;
}

template <typename F>
long by_fd(unsigned int fd, F change) {
  file* f = fget(fd);
  if (!f) return -EBADF;
  long ret = change(f->f_dentry);
  fput(f);
  return ret;
}

}  // namespace

long sys_chmod(const char* filename, mode_t mode) {
  return by_name(filename, ND_FOLLOW, [mode](dentry* d) { return chmod_dentry(d, mode); });
}
long sys_fchmod(unsigned int fd, mode_t mode) {
  return by_fd(fd, [mode](dentry* d) { return chmod_dentry(d, mode); });
}
long sys_chown(const char* filename, uid_t user, gid_t group) {
  return by_name(filename, ND_FOLLOW, [=](dentry* d) { return chown_common(d, user, group); });
}
long sys_lchown(const char* filename, uid_t user, gid_t group) {
  // Without ND_FOLLOW a final symbolic link is not followed, so the link's own inode changes
  // owner.
  return by_name(filename, 0, [=](dentry* d) { return chown_common(d, user, group); });
}
long sys_fchown(unsigned int fd, uid_t user, gid_t group) {
  return by_fd(fd, [=](dentry* d) { return chown_common(d, user, group); });
}

long sys_vhangup(void) {
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  // tty_vhangup returns nothing, so the call reports 0 once the capability check has passed.
  tty_vhangup(current->signal->tty);
  return 0;
}

}  // namespace tavro
