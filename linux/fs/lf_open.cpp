// lf_open: opening and closing. A name is resolved for an open by open_namei, which makes the
// file when asked and follows a trailing link by hand; a file is built for the (dentry, mount)
// pair by dentry_open and closed through filp_close. A descriptor is free, reserved (its bit
// set, its slot empty: between get_unused_fd and fd_install) or installed. The writer count of
// an inode keeps a running program's file from being written.
#include "asm/bitops.h"
#include "asm/errno.h"
#include "asm/resource.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fcntl.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/namei.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"

// A walk's mount is stepped by address; nameidata keeps it at offset 4.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

constexpr const char* kModule = "lf_open";
// The largest file a caller that did not ask for large files may open.
constexpr loff_t kMaxNonLfs = 0x7FFFFFFF;
// What an open leaves out of f_flags once it succeeded.
constexpr u32 kOpenOnly = FILE_FL_CREAT | FILE_FL_EXCL | FILE_FL_NOCTTY | FILE_FL_TRUNC;

void put_write_access(inode* inode) { atomic_dec(&inode->i_writecount); }

// The slot's bits cleared and next_fd lowered to it; file_lock held.
void release_fd(files_struct* files, unsigned int fd) {
  clear_bit((int)fd, files->open_fds->fds_bits);
  if ((int)fd < files->next_fd) files->next_fd = (int)fd;
}

}  // namespace

// ---- descriptors ----

int get_unused_fd(void) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  int fd;
  for (;;) {
    fd = find_next_zero_bit(files->open_fds->fds_bits, files->max_fdset, files->next_fd);
    if ((u32)fd >= current->rlim[RLIMIT_NOFILE].rlim_cur) {
      fd = -EMFILE;
      break;
    }
    int error = 0;
    if (fd >= files->max_fdset)
      error = expand_fdset(files, fd);
    else if (fd >= files->max_fds)
      error = expand_fd_array(files, fd);
    else
      break;
    // Grown (the lock was dropped meanwhile): look again.
    if (error) {
      fd = error;
      break;
    }
  }
  if (fd >= 0) {
    set_bit(fd, files->open_fds->fds_bits);
    clear_bit(fd, files->close_on_exec->fds_bits);
    files->next_fd = fd + 1;
    if (files->fd[fd]) {
      printk(KERN_WARNING "get_unused_fd: slot %d not NULL!\n", fd);
      files->fd[fd] = nullptr;
    }
  }
  spin_unlock(&files->file_lock);
  return fd;
}
EXPORT_SYMBOL(get_unused_fd);

void put_unused_fd(unsigned int fd) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  release_fd(files, fd);
  spin_unlock(&files->file_lock);
}
EXPORT_SYMBOL(put_unused_fd);

void fd_install(unsigned int fd, file* file) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  if (files->fd[fd]) {
    spin_unlock(&files->file_lock);
    QV_BUG(kModule, __LINE__);
    return;
  }
  files->fd[fd] = file;
  spin_unlock(&files->file_lock);
}
EXPORT_SYMBOL(fd_install);

// ---- write access ----

int get_write_access(inode* inode) {
  spin_lock(&inode->i_lock);
  if (atomic_read(&inode->i_writecount) < 0) {
    spin_unlock(&inode->i_lock);
    return -ETXTBSY;
  }
  atomic_inc(&inode->i_writecount);
  spin_unlock(&inode->i_lock);
  return 0;
}
EXPORT_SYMBOL(get_write_access);

int deny_write_access(file* f) {
  inode* inode = f->f_dentry->d_inode;
  spin_lock(&inode->i_lock);
  if (atomic_read(&inode->i_writecount) > 0) {
    spin_unlock(&inode->i_lock);
    return -ETXTBSY;
  }
  atomic_dec(&inode->i_writecount);
  spin_unlock(&inode->i_lock);
  return 0;
}

// ---- files ----

int do_truncate(dentry* dentry, loff_t length) {
  if (length < 0) return -EINVAL;
  iattr newattrs = {};
  newattrs.ia_size = length;
  newattrs.ia_valid = IA_SIZE | IA_CTIME;
  inode* inode = dentry->d_inode;
  down(&inode->i_sem);
  down_write(&inode->i_alloc_sem);
  int error = notify_change(dentry, &newattrs);
  up_write(&inode->i_alloc_sem);
  up(&inode->i_sem);
  return error;
}

namespace {

// What a failed open still holds of its caller, given back.
file* open_failed(dentry* dentry, vfsmount* mnt, int error) {
  dput(dentry);
  mntput(mnt);
  return ERR_PTR<file>(error);
}

}  // namespace

file* dentry_open(dentry* dentry, vfsmount* mnt, int flags) {
  file* f = get_empty_filp();
  if (!f) return open_failed(dentry, mnt, -ENFILE);
  inode* inode = dentry->d_inode;
  f->f_flags = (u32)flags;
  f->f_mode = (u16)((flags + 1) & FILE_FL_ACCMODE);
  if (f->f_mode & FILE_MODE_WRITE) {
    int error = get_write_access(inode);
    if (error) {
      put_filp(f);
      return open_failed(dentry, mnt, error);
    }
  }
  f->f_mapping = inode->i_mapping;
  file_ra_state_init(&f->f_ra, f->f_mapping);
  f->f_dentry = dentry;
  f->f_vfsmnt = mnt;
  f->f_pos = 0;
  // A module on its way out lends no operations: the file has none.
  const file_operations* fop = inode->i_fop;
  f->f_op = fop && try_module_get(fop->owner) ? fop : nullptr;
  file_move(f, &inode->i_sb->s_files);
  if (f->f_op && f->f_op->open) {
    int error = f->f_op->open(inode, f);
    if (error) {
      module_put(f->f_op->owner);
      if (f->f_mode & FILE_MODE_WRITE) put_write_access(inode);
      file_kill(f);
      f->f_dentry = nullptr;
      f->f_vfsmnt = nullptr;
      put_filp(f);
      return open_failed(dentry, mnt, error);
    }
    // A block special file's open hands it the device's mapping, with the device's queue
    // behind it: the file reads ahead as the device does, not as the file system holding
    // the node (ramfs: not at all).
    file_ra_state_init(&f->f_ra, f->f_mapping);
  }
  f->f_flags &= ~kOpenOnly;
  if (f->f_flags & FILE_FL_DIRECT) {
    address_space* mapping = f->f_mapping;
    if (!mapping || !mapping->a_ops || !mapping->a_ops->direct_IO) {
      fput(f);
      return ERR_PTR<file>(-EINVAL);
    }
  }
  return f;
}
EXPORT_SYMBOL(dentry_open);

int generic_file_open(inode* inode, file* filp) {
  if (!(filp->f_flags & FILE_FL_LARGEFILE) && i_size_read(inode) > kMaxNonLfs) return -EFBIG;
  return 0;
}
EXPORT_SYMBOL(generic_file_open);

// ---- opening by name ----

namespace {

// The permission mask of the converted open flags' access bits, as open checks it.
int acc_mode_of(int flag) {
  static constexpr int kAccess[4] = {0, ACC_READ, ACC_WRITE, ACC_READ | ACC_WRITE};
  int acc = kAccess[flag & FILE_FL_ACCMODE];
  if (flag & FILE_FL_APPEND) acc |= ACC_APPEND;
  return acc;
}

bool mandatory_lock(const inode* inode) {
  return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

}  // namespace

int may_open(nameidata* nd, int acc_mode, int flag) {
  dentry* dentry = nd->dentry;
  inode* inode = dentry->d_inode;
  if (!inode) return -ENOENT;
  if (S_ISLNK(inode->i_mode)) return -ELOOP;
  if (S_ISDIR(inode->i_mode) && (flag & FILE_MODE_WRITE)) return -EISDIR;
  int error = permission(inode, acc_mode, nd);
  if (error) return error;
  if (S_ISFIFO(inode->i_mode) || S_ISSOCK(inode->i_mode)) {
    flag &= ~FILE_FL_TRUNC;
  } else if (S_ISBLK(inode->i_mode) || S_ISCHR(inode->i_mode)) {
    if (nd->mnt->mnt_flags & MNT_NODEV) return -EACCES;
    flag &= ~FILE_FL_TRUNC;
  } else if ((inode->i_sb->s_flags & MS_RDONLY) && (flag & FILE_MODE_WRITE)) {
    return -EROFS;
  }
  if (inode->i_flags & INODE_FL_APPEND) {
    if ((flag & FILE_MODE_WRITE) && !(flag & FILE_FL_APPEND)) return -EPERM;
    if (flag & FILE_FL_TRUNC) return -EPERM;
  }
  if (inode->i_flock) {
    error = __break_lease(inode, (unsigned int)flag);
    if (error) return error;
  }
  if (flag & FILE_FL_TRUNC) {
    error = get_write_access(inode);
    if (error) return error;
    error = mandatory_lock(inode) ? locks_mandatory_locked(inode) : 0;
    if (!error) error = do_truncate(dentry, 0);
    put_write_access(inode);
    if (error) return error;
  }
  return 0;
}

namespace {

// The checks on what the walk found; nd is released when they refuse.
int finish_open(nameidata* nd, int acc_mode, int flag) {
  int error = may_open(nd, acc_mode, flag);
  if (error) path_release(nd);
  return error;
}

// A held dentry dropped and the walk released with the error.
int drop_open(nameidata* nd, dentry* d, int error) {
  dput(d);
  path_release(nd);
  return error;
}

}  // namespace

int open_namei(const char* pathname, int flag, int mode, nameidata* nd) {
  int acc_mode = acc_mode_of(flag);
  nd->intent.open.flags = flag;
  nd->intent.open.create_mode = mode;
  if (!(flag & FILE_FL_CREAT)) {
    u32 lookup = ND_OPEN;
    if (!(flag & FILE_FL_NOFOLLOW)) lookup |= ND_FOLLOW;
    if (flag & FILE_FL_DIRECTORY) lookup |= ND_DIRECTORY;
    int error = path_lookup(pathname, lookup, nd);
    if (error) return error;
    return finish_open(nd, acc_mode, flag);
  }

  int error = path_lookup(pathname, ND_PARENT | ND_OPEN | ND_CREATE, nd);
  if (error) return error;
  // ".", "..", "/" or a name with a slash after it cannot be made a file.
  if (nd->last_type != ND_LAST_NORM || nd->last.name[nd->last.len]) return drop_open(nd, nullptr, -EISDIR);
  nd->flags &= ~ND_PARENT;
  dentry* dir = nd->dentry;
  down(&dir->d_inode->i_sem);
  dentry* d = lookup_hash(&nd->last, dir);
  // Each round holds dir's i_sem and has the last component's look-up in d.
  for (int links = 0;;) {
    if (IS_ERR(d)) {
      up(&dir->d_inode->i_sem);
      return drop_open(nd, nullptr, (int)PTR_ERR(d));
    }
    if (!d->d_inode) {
      if (!(dir->d_inode->i_sb->s_flags & MS_POSIXACL)) mode &= ~current->fs->umask;
      error = vfs_create(dir->d_inode, d, mode, nd);
      up(&dir->d_inode->i_sem);
      dput(nd->dentry);
      nd->dentry = d;
      if (error) return drop_open(nd, nullptr, error);
      // Made for this open: no permission to check, nothing to truncate.
      return finish_open(nd, 0, flag & ~(int)FILE_FL_TRUNC);
    }
    up(&dir->d_inode->i_sem);
    if (flag & FILE_FL_EXCL) return drop_open(nd, d, -EEXIST);
    if (d_mountpoint(d)) {
      if (flag & FILE_FL_NOFOLLOW) return drop_open(nd, d, -ELOOP);
      while (follow_down(&nd->mnt, &d) && d_mountpoint(d)) {
      }
    }
    if (!d->d_inode) return drop_open(nd, d, -ENOENT);
    if (!d->d_inode->i_op || !d->d_inode->i_op->follow_link) {
      dput(nd->dentry);
      nd->dentry = d;
      if (S_ISDIR(d->d_inode->i_mode)) return drop_open(nd, nullptr, -EISDIR);
      return finish_open(nd, acc_mode, flag);
    }

    // A link as the last component: its target's parent is walked to, and its last name made
    // in turn. The walk leaves that name in a names-cache copy, freed on every way on.
    if (flag & FILE_FL_NOFOLLOW) return drop_open(nd, d, -ELOOP);
    nd->flags |= ND_PARENT;
    update_atime(d->d_inode);
    error = d->d_inode->i_op->follow_link(d, nd);
    dput(d);
    if (error) return error;
    nd->flags &= ~ND_PARENT;
    if (nd->last_type == ND_LAST_BIND) return finish_open(nd, acc_mode, flag);
    if (nd->last_type != ND_LAST_NORM) return drop_open(nd, nullptr, -EISDIR);
    const char* copy = reinterpret_cast<const char*>(nd->last.name);
    if (nd->last.name[nd->last.len]) {
      putname(copy);
      return drop_open(nd, nullptr, -EISDIR);
    }
    if (++links == 33) {
      putname(copy);
      return drop_open(nd, nullptr, -ELOOP);
    }
    dir = nd->dentry;
    down(&dir->d_inode->i_sem);
    d = lookup_hash(&nd->last, dir);
    putname(copy);
  }
}

file* filp_open(const char* filename, int flags, int mode) {
  int namei_flags = flags;
  if ((namei_flags + 1) & FILE_FL_ACCMODE) namei_flags++;
  if (namei_flags & FILE_FL_TRUNC) namei_flags |= FILE_MODE_WRITE;
  nameidata nd;
  int error = open_namei(filename, namei_flags, mode, &nd);
  if (error) return ERR_PTR<file>(error);
  return dentry_open(nd.dentry, nd.mnt, flags);
}
EXPORT_SYMBOL(filp_open);

long sys_open(const char* filename, int flags, int mode) {
  char* tmp = getname(filename);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  int fd = get_unused_fd();
  if (fd >= 0) {
    file* f = filp_open(tmp, flags, mode);
    if (IS_ERR(f)) {
      put_unused_fd((unsigned int)fd);
      fd = (int)PTR_ERR(f);
    } else {
      fd_install((unsigned int)fd, f);
    }
  }
  putname(tmp);
  return fd;
}
EXPORT_SYMBOL(sys_open);

long sys_creat(const char* pathname, int mode) {
  return sys_open(pathname, (int)(FILE_FL_CREAT | FILE_FL_WRONLY | FILE_FL_TRUNC), mode);
}

// ---- closing ----

int filp_close(file* filp, files_struct* id) {
  int retval = filp->f_error;
  if (retval) filp->f_error = 0;
  if (!atomic_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return retval;
  }
  if (filp->f_op && filp->f_op->flush) {
    int err = filp->f_op->flush(filp);
    if (!retval) retval = err;
  }
  dnotify_flush(filp, id);
  locks_remove_posix(filp, id);
  fput(filp);
  return retval;
}
EXPORT_SYMBOL(filp_close);

long sys_close(unsigned int fd) {
  files_struct* files = current->files;
  spin_lock(&files->file_lock);
  file* filp = fcheck_files(files, fd);
  if (!filp) {
    spin_unlock(&files->file_lock);
    return -EBADF;
  }
  files->fd[fd] = nullptr;
  clear_bit((int)fd, files->close_on_exec->fds_bits);
  release_fd(files, fd);
  spin_unlock(&files->file_lock);
  return filp_close(filp, files);
}
EXPORT_SYMBOL(sys_close);

}  // namespace tavro
