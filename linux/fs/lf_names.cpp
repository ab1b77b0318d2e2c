// lf_names: making and removing names. Each operation is a vfs_* routine that checks the
// caller's rights and the state of the directory, locks the victim, calls the file system's
// inode operation and tells the directory's watchers; and a system call that copies the names
// in, walks to the parent of the last component and calls it.
//
// Lock order: a super block's s_vfs_rename_sem (renames across directories), the parents'
// i_sem (an ancestor before its descendant), the victim's i_sem, dcache_lock.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/dnotify.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/fs_struct.h"
#include "linux/kdev_t.h"
#include "linux/module.h"
#include "linux/namei.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/syscalls.h"

namespace tavro {

namespace {

// The mask used by vfs_create: the twelve low bits survive and the file type is then set by the
// kernel, so 0644 becomes S_IFREG | 0644.
constexpr int kAllPermissionBits = 07777;
// Keeps the sticky bit but drops set-uid and set-gid: 04755 & 01777 leaves 0755.
constexpr int kDirectoryModeBits = 01777;  // a directory is never made set-id

// The flag is set by vfs_rmdir and vfs_rename_dir. From then on may_create and may_delete answer
// -ENOENT for the directory, even to a process that still has it open or stands in it.
bool is_dead_dir(const inode* i) { return (i->i_flags & INODE_FL_DEAD) != 0; }
bool is_append(const inode* i) { return (i->i_flags & INODE_FL_APPEND) != 0; }
bool is_immutable(const inode* i) { return (i->i_flags & INODE_FL_IMMUTABLE) != 0; }
bool posix_acl(const inode* i) { return (i->i_sb->s_flags & MS_POSIXACL) != 0; }
// The byte after the last component: '/' when the name ended in slashes.
bool trailing_slash(const nameidata& nd) { return nd.last.name[nd.last.len] != 0; }

// The caller holds dir's i_sem, so the answer stays true until the inode operation has run. An
// existing name is reported before rights are looked at: -EEXIST comes back even where dir is not
// writable.
int may_create(inode* dir, dentry* child, nameidata* nd) {
  if (child->d_inode) return -EEXIST;
  if (is_dead_dir(dir)) return -ENOENT;
  return permission(dir, ACC_WRITE | ACC_EXEC, nd);
}

// In a sticky directory only the owner of the victim or of the directory removes a name.
bool sticky_refuses(inode* dir, inode* victim) {
  if (!(dir->i_mode & S_ISVTX)) return false;
  u32 fsuid = current->fsuid;
  if (victim->i_uid == fsuid || dir->i_uid == fsuid) return false;
  // With a sticky directory owned by uid 0 and a file owned by 1000, a caller with fsuid 1001 gets
  // here and needs CAP_FOWNER.
  return !capable(CAP_FOWNER);
}

// Decides whether victim may leave dir, both for a removal and for either name of a rename. The
// caller holds dir's i_sem. isdir says what kind of victim the operation expects; the wrong kind
// gives -ENOTDIR or -EISDIR.
int may_delete(inode* dir, dentry* victim, bool isdir) {
  // A negative dentry has nothing to remove, and one whose parent is no longer dir has been moved
  // elsewhere.
  if (!victim->d_inode || victim->d_parent->d_inode != dir) return -ENOENT;
  int err = permission(dir, ACC_WRITE | ACC_EXEC, nullptr);
  if (err) return err;
  // An append-only directory may gain names but not lose them, which is why may_create has no such
  // test.
  if (is_append(dir)) return -EPERM;
  inode* v = victim->d_inode;
  if (sticky_refuses(dir, v) || is_append(v) || is_immutable(v)) return -EPERM;
  if (isdir) {
    if (!S_ISDIR(v->i_mode)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (S_ISDIR(v->i_mode)) {
    return -EISDIR;
  }
  if (is_dead_dir(dir)) return -ENOENT;
  if (victim->d_flags & DENTRY_MOVED_AWAY) return -EBUSY;
  return 0;
}

// Before a directory goes: new lookups no longer find it, unless somebody else uses it (then
// it stays visible and the file system decides). Takes a reference the caller drops.
void d_unhash(dentry* d) {
  dget(d);
  spin_lock(&dcache_lock);
  // A count of 2 is the caller's reference plus the one just taken. More than that may only be
  // cached children, each of which pins its parent, so they are pruned and the count is read again
  // under dcache_lock. If it is still above 2 the dentry stays hashed.
  if (atomic_read(&d->d_count) != 2) {
    spin_unlock(&dcache_lock);
    shrink_dcache_parent(d);
    spin_lock(&dcache_lock);
  }
  if (atomic_read(&d->d_count) == 2) __d_drop(d);
  spin_unlock(&dcache_lock);
}

// Called from vfs_rename with both parents locked and the rights checked. A replaced directory is
// treated like one being removed: locked, unhashed and, on success, marked dead.
int vfs_rename_dir(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  inode* target = new_dentry->d_inode;
  // Its ".." changes.
  if (new_dir != old_dir) {
    int err = permission(old_dentry->d_inode, ACC_WRITE, nullptr);
    if (err) return err;
  }
  if (target) {
    down(&target->i_sem);
    // Takes a reference on new_dentry, which the dput below gives back; both happen only when
    // there is a target.
    d_unhash(new_dentry);
  }
  int err;
  if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
    err = -EBUSY;
  else
    err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
  if (target) {
    // Set while the target's i_sem is still held. Creating a name in the target takes that same
    // semaphore first, so a waiting creator sees the flag as soon as it gets in.
    if (!err) target->i_flags |= INODE_FL_DEAD;
    up(&target->i_sem);
    // Undoes d_unhash whatever the outcome: after a failure the old target must be found again,
    // and after a success d_move still has to work on this dentry.
    if (d_unhashed(new_dentry)) d_rehash(new_dentry);
    dput(new_dentry);
  }
  if (!err) d_move(old_dentry, new_dentry);
  return err;
}

// The counterpart for everything but directories. No dead flag or unhashing is needed, since
// nothing can be created beneath the target; the extra reference keeps new_dentry alive across the
// file system's call.
int vfs_rename_other(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  inode* target = new_dentry->d_inode;
  dget(new_dentry);
  if (target) down(&target->i_sem);
  int err;
  if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
    err = -EBUSY;
  else
    err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
  // Such a file system has moved the name itself.
  if (!err && !(old_dir->i_sb->s_type->fs_flags & FSTYPE_ODD_RENAME)) d_move(old_dentry, new_dentry);
  if (target) up(&target->i_sem);
  dput(new_dentry);
  return err;
}

}  // namespace

// ---- the operations ----

int vfs_create(inode* dir, dentry* dentry, int mode, nameidata* nd) {
  int err = may_create(dir, dentry, nd);
  if (err) return err;
  if (!dir->i_op || !dir->i_op->create) return -EACCES;
  mode = (mode & kAllPermissionBits) | S_IFREG;
  err = dir->i_op->create(dir, dentry, mode, nd);
  if (!err) inode_dir_notify(dir, DN_CREATE);
  return err;
}
EXPORT_SYMBOL(vfs_create);

int vfs_mknod(inode* dir, dentry* dentry, int mode, dev_t dev) {
  int err = may_create(dir, dentry, nullptr);
  if (err) return err;
  // Only device nodes need the capability; a FIFO or socket passes with ordinary write permission
  // on dir.
  if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op || !dir->i_op->mknod) return -EPERM;
  err = dir->i_op->mknod(dir, dentry, mode, dev);
  if (!err) inode_dir_notify(dir, DN_CREATE);
  return err;
}
EXPORT_SYMBOL(vfs_mknod);

int vfs_mkdir(inode* dir, dentry* dentry, int mode) {
  int err = may_create(dir, dentry, nullptr);
  if (err) return err;
  if (!dir->i_op || !dir->i_op->mkdir) return -EPERM;
  err = dir->i_op->mkdir(dir, dentry, mode & kDirectoryModeBits);
  if (!err) inode_dir_notify(dir, DN_CREATE);
  return err;
}
EXPORT_SYMBOL(vfs_mkdir);

int vfs_symlink(inode* dir, dentry* dentry, const char* oldname) {
  int err = may_create(dir, dentry, nullptr);
  if (err) return err;
  if (!dir->i_op || !dir->i_op->symlink) return -EPERM;
  err = dir->i_op->symlink(dir, dentry, oldname);
  if (!err) inode_dir_notify(dir, DN_CREATE);
  return err;
}
EXPORT_SYMBOL(vfs_symlink);

int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry) {
  inode* inode = old_dentry->d_inode;
  if (!inode) return -ENOENT;
  int err = may_create(dir, new_dentry, nullptr);
  if (err) return err;
  // A directory entry can only name an inode of its own file system.
  if (dir->i_sb != inode->i_sb) return -EXDEV;
  if (is_append(inode) || is_immutable(inode)) return -EPERM;
  if (!dir->i_op || !dir->i_op->link) return -EPERM;
  // This must come before the down below: the caller already holds dir's i_sem, and if the inode
  // were dir itself, as in linking "." to "./x", taking it again would block forever.
  if (S_ISDIR(inode->i_mode)) return -EPERM;
  down(&inode->i_sem);
  err = dir->i_op->link(old_dentry, dir, new_dentry);
  up(&inode->i_sem);
  if (!err) inode_dir_notify(dir, DN_CREATE);
  return err;
}
EXPORT_SYMBOL(vfs_link);

int vfs_unlink(inode* dir, dentry* dentry) {
  int err = may_delete(dir, dentry, false);
  if (err) return err;
  if (!dir->i_op || !dir->i_op->unlink) return -EPERM;
  inode* victim = dentry->d_inode;
  down(&victim->i_sem);
  if (d_mountpoint(dentry))
    err = -EBUSY;
  else
    err = dir->i_op->unlink(dir, dentry);
  up(&victim->i_sem);
  // A name the file system moved away still names its file.
  if (!err && !(dentry->d_flags & DENTRY_MOVED_AWAY)) {
    d_delete(dentry);
    inode_dir_notify(dir, DN_DELETE);
  }
  return err;
}
EXPORT_SYMBOL(vfs_unlink);

int vfs_rmdir(inode* dir, dentry* dentry) {
  int err = may_delete(dir, dentry, true);
  if (err) return err;
  if (!dir->i_op || !dir->i_op->rmdir) return -EPERM;
  inode* victim = dentry->d_inode;
  down(&victim->i_sem);
  // Done under the victim's i_sem and before the file system is asked, so that new lookups do not
  // walk into a directory that is going. The reference it takes is dropped by the dput at the end,
  // on success and failure alike.
  d_unhash(dentry);
  if (d_mountpoint(dentry)) {
    err = -EBUSY;
  } else {
    err = dir->i_op->rmdir(dir, dentry);
    // Whoever still stands in it can make nothing there any more.
    if (!err) victim->i_flags |= INODE_FL_DEAD;
  }
  up(&victim->i_sem);
  if (!err) {
    inode_dir_notify(dir, DN_DELETE);
    d_delete(dentry);
  }
  dput(dentry);
  return err;
}
EXPORT_SYMBOL(vfs_rmdir);

int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  if (!old_dentry->d_inode) return -ENOENT;
  // Two hard links to one file: the rename succeeds, does nothing, and both names remain.
  if (old_dentry->d_inode == new_dentry->d_inode) return 0;
  // One answer for both names: a directory replaces only a directory, a file only a file.
  bool is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
  int err = may_delete(old_dir, old_dentry, is_dir);
  if (err) return err;
  // An existing new name is about to be replaced, so it needs the same rights as a removal; a free
  // one needs only those of a creation.
  err = new_dentry->d_inode ? may_delete(new_dir, new_dentry, is_dir) : may_create(new_dir, new_dentry, nullptr);
  if (err) return err;
  if (!old_dir->i_op || !old_dir->i_op->rename) return -EPERM;
  if (is_dir)
    err = vfs_rename_dir(old_dir, old_dentry, new_dir, new_dentry);
  else
    err = vfs_rename_other(old_dir, old_dentry, new_dir, new_dentry);
  if (!err) {
    // Within one directory the watchers hear of a single rename. Across two, the old one sees a
    // deletion and the new one a creation.
    if (old_dir == new_dir) {
      inode_dir_notify(old_dir, DN_RENAME);
    } else {
      inode_dir_notify(old_dir, DN_DELETE);
      inode_dir_notify(new_dir, DN_CREATE);
    }
  }
  return err;
}
EXPORT_SYMBOL(vfs_rename);

// Returns the dentry for the last component with a reference the caller drops. The parent's i_sem
// is taken first and stays held on every return, errors included, so the caller must release it
// even when it gets an error pointer.
dentry* lookup_create(nameidata* nd, int is_dir) {
  down(&nd->dentry->d_inode->i_sem);
  // A last component of ".", ".." or "/" names something that already exists.
  if (nd->last_type != ND_LAST_NORM) return ERR_PTR<dentry>(-EEXIST);
  nd->flags &= ~ND_PARENT;
  dentry* d = lookup_hash(&nd->last, nd->dentry);
  if (IS_ERR(d)) return d;
  // "name/" names a directory: only mkdir may make it.
  if (!is_dir && trailing_slash(*nd) && !d->d_inode) {
    dput(d);
    return ERR_PTR<dentry>(-ENOENT);
  }
  return d;
}
EXPORT_SYMBOL(lookup_create);

// Locks both parents in an order that cannot deadlock, and returns the child of one through which
// the other is reached, or null if neither lies below the other. For p1 = /a/x/y and p2 = /a the
// walk goes from y to x, whose parent is p2, so x is returned. do_rename compares its dentries
// with this result to refuse loops.
dentry* lock_rename(dentry* p1, dentry* p2) {
  if (p1 == p2) {
    down(&p1->d_inode->i_sem);
    return nullptr;
  }
  // Held before the walks: it keeps other cross-directory renames from changing the ancestry while
  // d_parent is followed, and from locking an unrelated pair in the opposite order.
  down(&p1->d_inode->i_sb->s_vfs_rename_sem);
  for (dentry* p = p1; !IS_ROOT(p); p = p->d_parent) {
    if (p->d_parent == p2) {
      down(&p2->d_inode->i_sem);
      down(&p1->d_inode->i_sem);
      return p;
    }
  }
  for (dentry* p = p2; !IS_ROOT(p); p = p->d_parent) {
    if (p->d_parent == p1) {
      down(&p1->d_inode->i_sem);
      down(&p2->d_inode->i_sem);
      return p;
    }
  }
  down(&p1->d_inode->i_sem);
  down(&p2->d_inode->i_sem);
  return nullptr;
}
EXPORT_SYMBOL(lock_rename);

// Takes the same pair that was given to lock_rename. With equal parents only one semaphore was
// taken, so only one is released.
void unlock_rename(dentry* p1, dentry* p2) {
  up(&p1->d_inode->i_sem);
  if (p1 != p2) {
    up(&p2->d_inode->i_sem);
    up(&p1->d_inode->i_sb->s_vfs_rename_sem);
  }
}
EXPORT_SYMBOL(unlock_rename);

// ---- the system calls ----

namespace {

// A name of the caller's, held until the call ends.
struct user_name {
  char* name;
  explicit user_name(const char* from) : name(getname(from)) {}
  ~user_name() {
    // getname hands back an error pointer on failure, and then there is no buffer to free.
    if (!IS_ERR(name)) putname(name);
  }
  // A copy would free the same buffer twice.
  user_name(const user_name&) = delete;
  user_name& operator=(const user_name&) = delete;
  int error() const { return IS_ERR(name) ? (int)PTR_ERR(name) : 0; }
};

// The parent of the name's last component, with the dentry lookup_create made under it: the
// call's body runs with the parent locked; everything is released afterwards.
template <typename Make>
long create_under_parent(const char* kname, int is_dir, Make make) {
  nameidata nd;
  int err = path_lookup(kname, ND_PARENT, &nd);
  if (err) return err;
  dentry* d = lookup_create(&nd, is_dir);
  if (IS_ERR(d)) {
    err = (int)PTR_ERR(d);
  } else {
    err = make(nd, d);
    dput(d);
  }
  // Needed on the error path too, because lookup_create leaves the parent locked. It must precede
  // path_release, which gives up the reference on that parent.
  up(&nd.dentry->d_inode->i_sem);
  path_release(&nd);
  return err;
}

int masked_mode(const nameidata& nd, int mode) {
  // With umask 022 a mode of 0666 becomes 0644. On a super block with POSIX ACLs the mode goes on
  // unmasked.
  if (!posix_acl(nd.dentry->d_inode)) mode &= ~current->fs->umask;
  return mode;
}

}  // namespace

long sys_mknod(const char* filename, int mode, unsigned int dev) {
  if (S_ISDIR(mode)) return -EPERM;
  user_name name(filename);
  if (int err = name.error()) return err;
  return create_under_parent(name.name, 0, [&](nameidata& nd, dentry* d) {
    int m = masked_mode(nd, mode);
    inode* dir = nd.dentry->d_inode;
    switch (m & S_IFMT) {
      // No type bits means a regular file, so mknod with 0644 acts like S_IFREG | 0644.
      case 0:
      case S_IFREG:
        return vfs_create(dir, d, m, &nd);
      case S_IFCHR:
      case S_IFBLK:
        return vfs_mknod(dir, d, m, new_decode_dev(dev));
      case S_IFIFO:
      case S_IFSOCK:
        return vfs_mknod(dir, d, m, 0);
      default:
        return -EINVAL;
    }
  });
}

long sys_mkdir(const char* pathname, int mode) {
  user_name name(pathname);
  if (int err = name.error()) return err;
  // The 1 lets "name/" through, since a new directory may be named with trailing slashes.
  return create_under_parent(name.name, 1, [&](nameidata& nd, dentry* d) {
    return vfs_mkdir(nd.dentry->d_inode, d, masked_mode(nd, mode));
  });
}

long sys_symlink(const char* oldname, const char* newname) {
  user_name from(oldname);
  if (int err = from.error()) return err;
  user_name to(newname);
  if (int err = to.error()) return err;
  return create_under_parent(to.name, 0, [&](nameidata& nd, dentry* d) {
    return vfs_symlink(nd.dentry->d_inode, d, from.name);
  });
}

long sys_link(const char* oldname, const char* newname) {
  user_name to(newname);
  if (int err = to.error()) return err;
  nameidata old_nd;
  // A link of a symbolic link links the link.
  int err = __user_walk(oldname, 0, &old_nd);
  if (err) return err;
  nameidata nd;
  err = path_lookup(to.name, ND_PARENT, &nd);
  if (!err) {
    // Compares mounts, which is stricter than the super block test in vfs_link: two mounts of one
    // file system are refused as well.
    if (old_nd.mnt != nd.mnt) {
      err = -EXDEV;
    } else {
      dentry* d = lookup_create(&nd, 0);
      if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
      } else {
        err = vfs_link(old_nd.dentry, nd.dentry->d_inode, d);
        dput(d);
      }
      // Stands inside this branch because lookup_create took the semaphore; the -EXDEV branch
      // never locked anything.
      up(&nd.dentry->d_inode->i_sem);
    }
    path_release(&nd);
  }
  path_release(&old_nd);
  return err;
}

long sys_rmdir(const char* pathname) {
  user_name name(pathname);
  if (int err = name.error()) return err;
  nameidata nd;
  int err = path_lookup(name.name, ND_PARENT, &nd);
  if (err) return err;
  // The last component must be a real name: "a/.." gives -ENOTEMPTY, "a/." gives -EINVAL and "/"
  // gives -EBUSY, all before any lock is taken.
  switch (nd.last_type) {
    case ND_LAST_DOTDOT:
      err = -ENOTEMPTY;
      break;
    case ND_LAST_DOT:
      err = -EINVAL;
      break;
    case ND_LAST_ROOT:
      err = -EBUSY;
      break;
    default: {
      inode* dir = nd.dentry->d_inode;
      down(&dir->i_sem);
      dentry* d = lookup_hash(&nd.last, nd.dentry);
      if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
      } else {
        err = vfs_rmdir(dir, d);
        dput(d);
      }
      up(&dir->i_sem);
    }
  }
  path_release(&nd);
  return err;
}

long sys_unlink(const char* pathname) {
  user_name name(pathname);
  if (int err = name.error()) return err;
  nameidata nd;
  int err = path_lookup(name.name, ND_PARENT, &nd);
  if (err) return err;
  if (nd.last_type != ND_LAST_NORM) {
    path_release(&nd);
    return -EISDIR;
  }
  inode* dir = nd.dentry->d_inode;
  inode* victim = nullptr;
  down(&dir->i_sem);
  dentry* d = lookup_hash(&nd.last, nd.dentry);
  if (IS_ERR(d)) {
    err = (int)PTR_ERR(d);
  } else {
    if (trailing_slash(nd)) {
      // For "f/": a missing f gives -ENOENT, a directory -EISDIR, and anything else -ENOTDIR.
      // Nothing is removed in any of these cases.
      err = !d->d_inode ? -ENOENT : S_ISDIR(d->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
    } else {
      victim = d->d_inode;
      // The extra reference outlives the dput, so the last one is not dropped while dir's i_sem is
      // held; freeing a large file can take long.
      if (victim) atomic_inc(&victim->i_count);
      err = vfs_unlink(dir, d);
    }
    dput(d);
  }
  up(&dir->i_sem);
  // The file's data goes after the directory is free again.
  if (victim) iput(victim);
  path_release(&nd);
  return err;
}

namespace {

int do_rename(const char* oldname, const char* newname) {
  nameidata oldnd, newnd;
  int err = path_lookup(oldname, ND_PARENT, &oldnd);
  if (err) return err;
  err = path_lookup(newname, ND_PARENT, &newnd);
  if (err) {
    path_release(&oldnd);
    return err;
  }
  dentry* old_dir = oldnd.dentry;
  dentry* new_dir = newnd.dentry;
  if (oldnd.mnt != newnd.mnt) {
    err = -EXDEV;
  } else if (oldnd.last_type != ND_LAST_NORM || newnd.last_type != ND_LAST_NORM) {
    err = -EBUSY;
  } else {
    // The new parent goes first, so trap is either the child of old_dir that leads to new_dir, or
    // the child of new_dir that leads to old_dir. It is null when neither holds, and then matches
    // no dentry below.
    dentry* trap = lock_rename(new_dir, old_dir);
    dentry* old_dentry = lookup_hash(&oldnd.last, old_dir);
    if (IS_ERR(old_dentry)) {
      err = (int)PTR_ERR(old_dentry);
    } else {
      // The order matters: a missing source is reported first, and the type test after it may then
      // read d_inode.
      if (!old_dentry->d_inode)
        err = -ENOENT;
      else if (!S_ISDIR(old_dentry->d_inode->i_mode) && (trailing_slash(oldnd) || trailing_slash(newnd)))
        err = -ENOTDIR;
      else if (old_dentry == trap)  // into its own subtree
        err = -EINVAL;
      else {
        // Looked up only once the old name has passed its tests. In renaming /a/b/c to /a/b, trap
        // is b, the new dentry is b as well, and the answer is -ENOTEMPTY because b still holds c.
        dentry* new_dentry = lookup_hash(&newnd.last, new_dir);
        if (IS_ERR(new_dentry)) {
          err = (int)PTR_ERR(new_dentry);
        } else {
          // Onto an ancestor of the old name's parent.
          err = new_dentry == trap ? -ENOTEMPTY
                                   : vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
          dput(new_dentry);
        }
      }
      dput(old_dentry);
    }
    // Comes after both dputs and before the path_release calls, which give up the references that
    // keep the two parents alive.
    unlock_rename(new_dir, old_dir);
  }
  path_release(&newnd);
  path_release(&oldnd);
  return err;
}

}  // namespace

// Both names are copied in before any path is walked; the destructors free them on every return,
// including when the second copy fails.
long sys_rename(const char* oldname, const char* newname) {
  user_name from(oldname);
  if (int err = from.error()) return err;
  user_name to(newname);
  if (int err = to.error()) return err;
  return do_rename(from.name, to.name);
}

}  // namespace tavro
