// lf_namespace: the mount tree. A mount covers a dentry of its parent mount; the hash of
// (parent, dentry) pairs finds it again for the path walk, newest first, so that mounts on one
// point stack. Each task sees one name space: the tree below a root mount, with the list of
// its mounts. Here are the mount, bind, move, remount, umount and pivot_root calls, the copy of
// a name space on clone, the task's root and working directory, and the mounts listing.
//
// Lock order: a name space's sem (write), a mount point's i_sem, vfsmount_lock. The tree holds
// one reference on every attached mount; an attached mount holds its parent and its mount
// point.
#include "linux/mount.h"

#include "asm/errno.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/gfp.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/namei.h"
#include "linux/namespace.h"
#include "linux/sched.h"
#include "linux/seq_file.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/sysfs.h"
#include "linux/syscalls.h"
#include "os2/mm/om_slab.h"

namespace tavro {

spinlock_t vfsmount_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr u32 kUserTop = 0xC0000000;
constexpr u32 kCacheLineShift = 7;
constexpr const char* kEscapes = " \t\n\\";

kmem_cache_t* mnt_cache;
list_head* mount_hashtable;
u32 hash_bits, hash_mask;

list_head* hash(const vfsmount* mnt, const dentry* d) {
  u32 t = (reinterpret_cast<u32>(mnt) >> kCacheLineShift) + (reinterpret_cast<u32>(d) >> kCacheLineShift);
  t += t >> hash_bits;
  return mount_hashtable + (t & hash_mask);
}

vfsmount* mnt_of_child(list_head* l) { return list_entry(l, vfsmount, mnt_child); }
vfsmount* mnt_of_list(list_head* l) { return list_entry(l, vfsmount, mnt_list); }

namespace_* current_ns() { return current->namespace_; }

// The mount belongs to the caller's name space: its tree's top is the name space's root.
bool check_mnt(vfsmount* mnt) {
  namespace_* ns = current_ns();
  if (!ns) return false;
  spin_lock(&vfsmount_lock);
  while (mnt->mnt_parent != mnt) mnt = mnt->mnt_parent;
  spin_unlock(&vfsmount_lock);
  return mnt == ns->root;
}

// With vfsmount_lock: the mount comes off its mount point, whose pair (and references) go to
// old.
void detach_mnt(vfsmount* mnt, nameidata* old) {
  old->dentry = mnt->mnt_mountpoint;
  old->mnt = mnt->mnt_parent;
  mnt->mnt_parent = mnt;
  mnt->mnt_mountpoint = mnt->mnt_root;
  list_del_init(&mnt->mnt_child);
  list_del_init(&mnt->mnt_hash);
  old->dentry->d_mounted--;
}

// With vfsmount_lock: the mount covers nd's pair, holding both.
void attach_mnt(vfsmount* mnt, nameidata* nd) {
  mnt->mnt_parent = mntget(nd->mnt);
  mnt->mnt_mountpoint = dget(nd->dentry);
  list_add(&mnt->mnt_hash, hash(nd->mnt, nd->dentry));
  list_add_tail(&mnt->mnt_child, &nd->mnt->mnt_mounts);
  nd->dentry->d_mounted++;
}

// Depth first within root's subtree; null after the last.
vfsmount* next_mnt(vfsmount* p, vfsmount* root) {
  list_head* next = p->mnt_mounts.next;
  if (next == &p->mnt_mounts) {
    for (;;) {
      if (p == root) return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_mounts) break;
      p = p->mnt_parent;
    }
  }
  return mnt_of_child(next);
}

vfsmount* clone_mnt(vfsmount* old, dentry* root) {
  vfsmount* mnt = alloc_vfsmnt(old->mnt_devname);
  if (!mnt) return nullptr;
  super_block* sb = old->mnt_sb;
  mnt->mnt_flags = old->mnt_flags;
  atomic_inc(&sb->s_active);
  mnt->mnt_sb = sb;
  mnt->mnt_root = dget(root);
  mnt->mnt_mountpoint = mnt->mnt_root;
  mnt->mnt_parent = mnt;
  return mnt;
}

bool lives_below_in_same_fs(dentry* d, dentry* dentry) {
  for (;;) {
    if (d == dentry) return true;
    if (!d || d == d->d_parent) return false;
    d = d->d_parent;
  }
}

// The tree below (mnt, dentry) cloned, each clone under the clone of its parent.
vfsmount* copy_tree(vfsmount* mnt, dentry* dentry) {
  vfsmount* res = clone_mnt(mnt, dentry);
  if (!res) return nullptr;
  res->mnt_mountpoint = mnt->mnt_mountpoint;
  vfsmount *p = mnt, *q = res;
  list_head* l;
  list_for_each(l, &mnt->mnt_mounts) {
    vfsmount* r = mnt_of_child(l);
    if (!lives_below_in_same_fs(r->mnt_mountpoint, dentry)) continue;
    for (vfsmount* s = r; s; s = next_mnt(s, r)) {
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      nameidata nd;
      nd.mnt = q;
      nd.dentry = p->mnt_mountpoint;
      q = clone_mnt(p, p->mnt_root);
      if (!q) {
        spin_lock(&vfsmount_lock);
        umount_tree(res);
        spin_unlock(&vfsmount_lock);
        return nullptr;
      }
      spin_lock(&vfsmount_lock);
      list_add_tail(&q->mnt_list, &res->mnt_list);
      attach_mnt(q, &nd);
      spin_unlock(&vfsmount_lock);
    }
  }
  return res;
}

bool same_kind(const inode* a, const inode* b) { return S_ISDIR(a->i_mode) == S_ISDIR(b->i_mode); }
bool is_dead_dir(const inode* i) { return (i->i_flags & INODE_FL_DEAD) != 0; }
// A mount point that was removed meanwhile can take no mount.
bool still_there(const dentry* d) { return IS_ROOT(d) || !d_unhashed(d); }

// The mount (and everything on its mnt_list) into the tree at nd and the caller's name space.
int graft_tree(vfsmount* mnt, nameidata* nd) {
  if (mnt->mnt_sb->s_flags & SB_NOUSER) return -EINVAL;
  inode* dir = nd->dentry->d_inode;
  if (!same_kind(dir, mnt->mnt_root->d_inode)) return -ENOTDIR;
  int err = -ENOENT;
  down(&dir->i_sem);
  if (!is_dead_dir(dir)) {
    spin_lock(&vfsmount_lock);
    if (still_there(nd->dentry)) {
      list_head head;
      attach_mnt(mnt, nd);
      list_add_tail(&head, &mnt->mnt_list);
      list_splice(&head, current_ns()->list.prev);
      mntget(mnt);
      err = 0;
    }
    spin_unlock(&vfsmount_lock);
  }
  up(&dir->i_sem);
  return err;
}

// Something may have been mounted on the point since the walk: the newest top is the target.
void step_into_mounts(nameidata* nd) {
  vfsmount* mnt = nd->mnt;
  dentry* d = nd->dentry;
  while (d_mountpoint(d) && follow_down(&mnt, &d)) {
  }
  nd->mnt = mnt;
  nd->dentry = d;
}

int do_remount(nameidata* nd, int flags, int mnt_flags, void* data) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!check_mnt(nd->mnt)) return -EINVAL;
  if (nd->dentry != nd->mnt->mnt_root) return -EINVAL;
  super_block* sb = nd->mnt->mnt_sb;
  down_write(&sb->s_umount);
  int err = do_remount_sb(sb, flags, data, 0);
  // The per-mount flags are what this call asks, not added to the old ones.
  if (!err) nd->mnt->mnt_flags = mnt_flags;
  up_write(&sb->s_umount);
  return err;
}

int do_loopback(nameidata* nd, const char* old_name, int recurse) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!old_name || !*old_name) return -EINVAL;
  nameidata old_nd;
  int err = path_lookup(old_name, ND_FOLLOW, &old_nd);
  if (err) return err;
  down_write(&current_ns()->sem);
  err = -EINVAL;
  vfsmount* mnt = nullptr;
  if (check_mnt(nd->mnt) && (!recurse || check_mnt(old_nd.mnt))) {
    err = -ENOMEM;
    mnt = recurse ? copy_tree(old_nd.mnt, old_nd.dentry) : clone_mnt(old_nd.mnt, old_nd.dentry);
  }
  if (mnt) {
    err = graft_tree(mnt, nd);
    if (err) {
      spin_lock(&vfsmount_lock);
      umount_tree(mnt);
      spin_unlock(&vfsmount_lock);
    } else {
      mntput(mnt);
    }
  }
  up_write(&current_ns()->sem);
  path_release(&old_nd);
  return err;
}

int do_move_mount(nameidata* nd, const char* old_name) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!old_name || !*old_name) return -EINVAL;
  nameidata old_nd, parent_nd;
  int err = path_lookup(old_name, ND_FOLLOW, &old_nd);
  if (err) return err;
  down_write(&current_ns()->sem);
  step_into_mounts(nd);
  err = -EINVAL;
  if (check_mnt(nd->mnt) && check_mnt(old_nd.mnt)) {
    inode* dir = nd->dentry->d_inode;
    err = -ENOENT;
    down(&dir->i_sem);
    if (!is_dead_dir(dir)) {
      spin_lock(&vfsmount_lock);
      vfsmount* old = old_nd.mnt;
      if (!still_there(nd->dentry))
        err = -ENOENT;
      else if (old_nd.dentry != old->mnt_root || old->mnt_parent == old)
        err = -EINVAL;  // not a mount, or a name space's root
      else if (!same_kind(dir, old_nd.dentry->d_inode))
        err = -EINVAL;
      else {
        err = 0;
        for (vfsmount* p = nd->mnt; p->mnt_parent != p; p = p->mnt_parent)
          if (p == old) err = -ELOOP;  // below itself
        if (!err) {
          detach_mnt(old, &parent_nd);
          attach_mnt(old, nd);
        }
      }
      spin_unlock(&vfsmount_lock);
    }
    up(&dir->i_sem);
  }
  up_write(&current_ns()->sem);
  if (!err) path_release(&parent_nd);
  path_release(&old_nd);
  return err;
}

int do_add_mount(nameidata* nd, const char* type, int flags, int mnt_flags, const char* name, void* data) {
  if (!type || !memchr(type, 0, PAGE_SIZE)) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  vfsmount* mnt = do_kern_mount(type, flags, name, data);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  down_write(&current_ns()->sem);
  step_into_mounts(nd);
  int err;
  if (!check_mnt(nd->mnt))
    err = -EINVAL;
  else if (nd->mnt->mnt_sb == mnt->mnt_sb && nd->mnt->mnt_root == nd->dentry)
    err = -EBUSY;  // the same instance again on its own root
  else if (S_ISLNK(mnt->mnt_root->d_inode->i_mode))
    err = -EINVAL;
  else {
    mnt->mnt_flags = mnt_flags;
    err = graft_tree(mnt, nd);
  }
  up_write(&current_ns()->sem);
  mntput(mnt);
  return err;
}

int do_umount(vfsmount* mnt, int flags) {
  super_block* sb = mnt->mnt_sb;
  if ((flags & MNT_FORCE) && sb->s_op->umount_begin) {
    lock_kernel();
    sb->s_op->umount_begin(sb);
    unlock_kernel();
  }
  fs_struct* fs = current->fs;
  read_lock(&fs->lock);
  bool is_root = mnt == fs->rootmnt;
  read_unlock(&fs->lock);
  // The task's own root is never taken away: it only becomes read-only.
  if (is_root && !(flags & MNT_DETACH)) {
    int err = 0;
    down_write(&sb->s_umount);
    if (!(sb->s_flags & MS_RDONLY)) {
      lock_kernel();
      err = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
      unlock_kernel();
    }
    up_write(&sb->s_umount);
    return err;
  }
  // A name space's root is attached nowhere: taken out of the tree it would leave the name
  // space pointing at a mount its tree no longer holds.
  if (mnt->mnt_parent == mnt) return -EINVAL;
  int err = -EBUSY;
  down_write(&current_ns()->sem);
  spin_lock(&vfsmount_lock);
  // The tree's reference and the caller's, no more: or detached now and freed at the last.
  if (atomic_read(&mnt->mnt_count) == 2 || (flags & MNT_DETACH)) {
    if (!list_empty(&mnt->mnt_list)) umount_tree(mnt);
    err = 0;
  }
  spin_unlock(&vfsmount_lock);
  up_write(&current_ns()->sem);
  return err;
}

// Every task whose root or working directory is old gets new instead.
void chroot_fs_refs(nameidata* old, nameidata* new_nd) {
  task_struct *g, *p;
  read_lock(&tasklist_lock);
  do_each_thread(g, p) {
    task_lock(p);
    fs_struct* fs = p->fs;
    if (!fs) {
      task_unlock(p);
      continue;
    }
    atomic_inc(&fs->count);
    task_unlock(p);
    if (fs->root == old->dentry && fs->rootmnt == old->mnt) set_fs_root(fs, new_nd->mnt, new_nd->dentry);
    if (fs->pwd == old->dentry && fs->pwdmnt == old->mnt) set_fs_pwd(fs, new_nd->mnt, new_nd->dentry);
    put_fs_struct(fs);
  }
  while_each_thread(g, p);
  read_unlock(&tasklist_lock);
}

}  // namespace

// ---- mounts ----

vfsmount* alloc_vfsmnt(const char* name) {
  auto* mnt = static_cast<vfsmount*>(kmem_cache_alloc(mnt_cache, GFP_KERNEL));
  if (!mnt) return nullptr;
  memset(mnt, 0, sizeof *mnt);
  atomic_set(&mnt->mnt_count, 1);
  INIT_LIST_HEAD(&mnt->mnt_hash);
  INIT_LIST_HEAD(&mnt->mnt_child);
  INIT_LIST_HEAD(&mnt->mnt_mounts);
  INIT_LIST_HEAD(&mnt->mnt_list);
  if (name) {
    u32 size = (u32)strlen(name) + 1;
    mnt->mnt_devname = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (mnt->mnt_devname) memcpy(mnt->mnt_devname, name, size);
  }
  return mnt;
}

void free_vfsmnt(vfsmount* mnt) {
  kfree(mnt->mnt_devname);
  kmem_cache_free(mnt_cache, mnt);
}

void __mntput(vfsmount* mnt) {
  super_block* sb = mnt->mnt_sb;
  dput(mnt->mnt_root);
  free_vfsmnt(mnt);
  deactivate_super(sb);
}
EXPORT_SYMBOL(__mntput);

vfsmount* lookup_mnt(vfsmount* mnt, dentry* dentry) {
  list_head* head = hash(mnt, dentry);
  vfsmount* found = nullptr;
  spin_lock(&vfsmount_lock);
  for (list_head* l = head->next; l != head; l = l->next) {
    vfsmount* p = list_entry(l, vfsmount, mnt_hash);
    if (p->mnt_parent == mnt && p->mnt_mountpoint == dentry) {
      found = mntget(p);
      break;
    }
  }
  spin_unlock(&vfsmount_lock);
  return found;
}
EXPORT_SYMBOL(lookup_mnt);

int may_umount(vfsmount* mnt) { return atomic_read(&mnt->mnt_count) > 2 ? -EBUSY : 0; }
EXPORT_SYMBOL(may_umount);

void umount_tree(vfsmount* mnt) {
  LIST_HEAD(kill);
  // Children come before their parents on the list.
  for (vfsmount* p = mnt; p; p = next_mnt(p, mnt)) list_move(&p->mnt_list, &kill);
  while (!list_empty(&kill)) {
    vfsmount* m = mnt_of_list(kill.next);
    list_del_init(&m->mnt_list);
    if (m->mnt_parent == m) {
      spin_unlock(&vfsmount_lock);
    } else {
      nameidata old_nd;
      detach_mnt(m, &old_nd);
      spin_unlock(&vfsmount_lock);
      path_release(&old_nd);
    }
    mntput(m);
    spin_lock(&vfsmount_lock);
  }
}

// ---- the system calls ----

int copy_mount_options(const void* data, unsigned long* where) {
  *where = 0;
  if (!data) return 0;
  unsigned long page = __get_free_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  // The size is counted to the end of the caller's half; a kernel address wraps past any page.
  u32 from = reinterpret_cast<u32>(data);
  u32 size = kUserTop - from;
  if (size > PAGE_SIZE) size = PAGE_SIZE;
  // A short argument may end just before unmapped memory: each page is copied on its own and
  // the copy ends at the first that cannot be read.
  u32 copied = 0;
  while (copied < size) {
    u32 piece = PAGE_SIZE - ((from + copied) & (PAGE_SIZE - 1));
    if (piece > size - copied) piece = size - copied;
    if (copy_from_user(reinterpret_cast<char*>(page) + copied, static_cast<const char*>(data) + copied, piece))
      break;
    copied += piece;
  }
  if (!copied) {
    free_page(page);
    return -EFAULT;
  }
  memset(reinterpret_cast<char*>(page) + copied, 0, PAGE_SIZE - copied);
  *where = page;
  return 0;
}

long do_mount(char* dev_name, char* dir_name, char* type_page, unsigned long flags, void* data_page) {
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE)) return -EINVAL;
  // Most mounts come without a device name or data.
  if (dev_name && !memchr(dev_name, 0, PAGE_SIZE)) return -EINVAL;
  if (data_page) static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;

  int mnt_flags = 0;
  if (flags & MS_NOSUID) mnt_flags |= MNT_NOSUID;
  if (flags & MS_NODEV) mnt_flags |= MNT_NODEV;
  if (flags & MS_NOEXEC) mnt_flags |= MNT_NOEXEC;
  flags &= ~(unsigned long)(MS_NOSUID | MS_NODEV | MS_NOEXEC | SB_ACTIVE);

  nameidata nd;
  int err = path_lookup(dir_name, ND_FOLLOW, &nd);
  if (err) return err;
  if (flags & MS_REMOUNT)
    err = do_remount(&nd, (int)(flags & ~(unsigned long)MS_REMOUNT), mnt_flags, data_page);
  else if (flags & MS_BIND)
    err = do_loopback(&nd, dev_name, (int)(flags & MS_REC));
  else if (flags & MS_MOVE)
    err = do_move_mount(&nd, dev_name);
  else
    err = do_add_mount(&nd, type_page, (int)flags, mnt_flags, dev_name, data_page);
  path_release(&nd);
  return err;
}

long sys_mount(char* dev_name, char* dir_name, char* type, unsigned long flags, void* data) {
  unsigned long type_page, dev_page, data_page;
  int err = copy_mount_options(type, &type_page);
  if (err) return err;
  char* dir_page = getname(dir_name);
  err = (int)PTR_ERR(dir_page);
  if (IS_ERR(dir_page)) goto out1;
  err = copy_mount_options(dev_name, &dev_page);
  if (err) goto out2;
  err = copy_mount_options(data, &data_page);
  if (err) goto out3;
  lock_kernel();
  err = (int)do_mount(reinterpret_cast<char*>(dev_page), dir_page, reinterpret_cast<char*>(type_page), flags,
                      reinterpret_cast<void*>(data_page));
  unlock_kernel();
  free_page(data_page);
out3:
  free_page(dev_page);
out2:
  putname(dir_page);
out1:
  free_page(type_page);
  return err;
}

long sys_umount(char* name, int flags) {
  nameidata nd;
  int err = __user_walk(name, ND_FOLLOW, &nd);
  if (err) return err;
  if (nd.dentry != nd.mnt->mnt_root || !check_mnt(nd.mnt))
    err = -EINVAL;
  else if (!capable(CAP_SYS_ADMIN))
    err = -EPERM;
  else
    err = do_umount(nd.mnt, flags);
  // After a umount this may be the mount's last reference.
  path_release(&nd);
  return err;
}

long sys_oldumount(char* name) { return sys_umount(name, 0); }

long sys_pivot_root(const char* new_root, const char* put_old) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  lock_kernel();
  nameidata new_nd, old_nd, user_nd, parent_nd, root_parent;
  int err = __user_walk(new_root, ND_FOLLOW | ND_DIRECTORY, &new_nd);
  if (err) goto out0;
  err = -EINVAL;
  if (!check_mnt(new_nd.mnt)) goto out1;
  err = __user_walk(put_old, ND_FOLLOW | ND_DIRECTORY, &old_nd);
  if (err) goto out1;
  {
    fs_struct* fs = current->fs;
    read_lock(&fs->lock);
    user_nd.mnt = mntget(fs->rootmnt);
    user_nd.dentry = dget(fs->root);
    read_unlock(&fs->lock);
  }
  down_write(&current_ns()->sem);
  down(&old_nd.dentry->d_inode->i_sem);
  err = -EINVAL;
  if (!check_mnt(user_nd.mnt)) goto out2;
  err = -ENOENT;
  if (is_dead_dir(new_nd.dentry->d_inode)) goto out2;
  if (!still_there(new_nd.dentry) || !still_there(old_nd.dentry)) goto out2;
  err = -EBUSY;
  if (new_nd.mnt == user_nd.mnt || old_nd.mnt == user_nd.mnt) goto out2;
  err = -EINVAL;
  if (user_nd.mnt->mnt_root != user_nd.dentry) goto out2;
  if (new_nd.mnt->mnt_root != new_nd.dentry) goto out2;
  // The name space's own root (reached from a working directory outside the task's root)
  // would end up attached below itself.
  if (new_nd.mnt->mnt_parent == new_nd.mnt) goto out2;
  spin_lock(&vfsmount_lock);
  {
    // put_old must be reachable from the new root.
    vfsmount* tmp = old_nd.mnt;
    if (tmp != new_nd.mnt) {
      for (;;) {
        if (tmp->mnt_parent == tmp) {
          spin_unlock(&vfsmount_lock);
          goto out2;
        }
        if (tmp->mnt_parent == new_nd.mnt) break;
        tmp = tmp->mnt_parent;
      }
      if (!is_subdir(tmp->mnt_mountpoint, new_nd.dentry)) {
        spin_unlock(&vfsmount_lock);
        goto out2;
      }
    } else if (!is_subdir(old_nd.dentry, new_nd.dentry)) {
      spin_unlock(&vfsmount_lock);
      goto out2;
    }
  }
  detach_mnt(new_nd.mnt, &parent_nd);
  if (user_nd.mnt->mnt_parent == user_nd.mnt) {
    // The root is the name space's own (rootfs before the root is moved onto it): it is
    // attached nowhere, so the new root takes its place at the top of the tree rather than on
    // a mount point, and leads the name space's list.
    attach_mnt(user_nd.mnt, &old_nd);
    current_ns()->root = new_nd.mnt;
    list_move(&new_nd.mnt->mnt_list, &current_ns()->list);
    root_parent.mnt = nullptr;
    root_parent.dentry = nullptr;
  } else {
    detach_mnt(user_nd.mnt, &root_parent);
    attach_mnt(user_nd.mnt, &old_nd);
    attach_mnt(new_nd.mnt, &root_parent);
  }
  spin_unlock(&vfsmount_lock);
  chroot_fs_refs(&user_nd, &new_nd);
  err = 0;
  if (root_parent.mnt) path_release(&root_parent);
  path_release(&parent_nd);
out2:
  up(&old_nd.dentry->d_inode->i_sem);
  up_write(&current_ns()->sem);
  path_release(&user_nd);
  path_release(&old_nd);
out1:
  path_release(&new_nd);
out0:
  unlock_kernel();
  return err;
}

// ---- roots and working directories ----

void set_fs_root(fs_struct* fs, vfsmount* mnt, dentry* root) {
  write_lock(&fs->lock);
  dentry* old_root = fs->root;
  vfsmount* old_mnt = fs->rootmnt;
  fs->rootmnt = mntget(mnt);
  fs->root = dget(root);
  write_unlock(&fs->lock);
  if (old_root) {
    dput(old_root);
    mntput(old_mnt);
  }
}
EXPORT_SYMBOL(set_fs_root);

void set_fs_pwd(fs_struct* fs, vfsmount* mnt, dentry* pwd) {
  write_lock(&fs->lock);
  dentry* old_pwd = fs->pwd;
  vfsmount* old_mnt = fs->pwdmnt;
  fs->pwdmnt = mntget(mnt);
  fs->pwd = dget(pwd);
  write_unlock(&fs->lock);
  if (old_pwd) {
    dput(old_pwd);
    mntput(old_mnt);
  }
}
EXPORT_SYMBOL(set_fs_pwd);

void set_fs_altroot(void) {
  fs_struct* fs = current->fs;
  write_lock(&fs->lock);
  dentry* old_root = fs->altroot;
  vfsmount* old_mnt = fs->altrootmnt;
  fs->altroot = nullptr;
  fs->altrootmnt = nullptr;
  write_unlock(&fs->lock);
  if (old_root) {
    dput(old_root);
    mntput(old_mnt);
  }
}

// ---- name spaces ----

int copy_namespace(u32 clone_flags, task_struct* tsk) {
  namespace_* ns = tsk->namespace_;
  if (!ns) return 0;
  atomic_inc(&ns->count);
  if (!(clone_flags & CLONE_NEWNS)) return 0;
  if (!capable(CAP_SYS_ADMIN)) {
    put_namespace(ns);
    return -EPERM;
  }
  auto* new_ns = static_cast<namespace_*>(kmalloc(sizeof(namespace_), GFP_KERNEL));
  if (!new_ns) {
    put_namespace(ns);
    return -ENOMEM;
  }
  atomic_set(&new_ns->count, 1);
  init_rwsem(&new_ns->sem);
  INIT_LIST_HEAD(&new_ns->list);

  down_write(&ns->sem);
  new_ns->root = copy_tree(ns->root, ns->root->mnt_root);
  if (!new_ns->root) {
    up_write(&ns->sem);
    kfree(new_ns);
    put_namespace(ns);
    return -ENOMEM;
  }
  spin_lock(&vfsmount_lock);
  list_add_tail(&new_ns->list, &new_ns->root->mnt_list);
  spin_unlock(&vfsmount_lock);

  // The two trees walked in step: the task's mounts move to their copies.
  vfsmount *rootmnt = nullptr, *pwdmnt = nullptr, *altrootmnt = nullptr;
  fs_struct* fs = tsk->fs;
  if (fs) {
    write_lock(&fs->lock);
    for (vfsmount *p = ns->root, *q = new_ns->root; p; p = next_mnt(p, ns->root), q = next_mnt(q, new_ns->root)) {
      if (p == fs->rootmnt) {
        rootmnt = p;
        fs->rootmnt = mntget(q);
      }
      if (p == fs->pwdmnt) {
        pwdmnt = p;
        fs->pwdmnt = mntget(q);
      }
      if (p == fs->altrootmnt) {
        altrootmnt = p;
        fs->altrootmnt = mntget(q);
      }
    }
    write_unlock(&fs->lock);
  }
  up_write(&ns->sem);

  tsk->namespace_ = new_ns;
  mntput(rootmnt);
  mntput(pwdmnt);
  mntput(altrootmnt);
  put_namespace(ns);
  return 0;
}

void __put_namespace(namespace_* ns) {
  down_write(&ns->sem);
  spin_lock(&vfsmount_lock);
  umount_tree(ns->root);
  spin_unlock(&vfsmount_lock);
  up_write(&ns->sem);
  kfree(ns);
}

// ---- the mounts listing ----

namespace {

void* m_start(seq_file* m, loff_t* pos) {
  auto* ns = static_cast<namespace_*>(m->private_);
  down_read(&ns->sem);
  loff_t l = *pos;
  list_head* p;
  list_for_each(p, &ns->list) {
    if (!l--) return mnt_of_list(p);
  }
  return nullptr;
}

void* m_next(seq_file* m, void* v, loff_t* pos) {
  auto* ns = static_cast<namespace_*>(m->private_);
  list_head* p = static_cast<vfsmount*>(v)->mnt_list.next;
  (*pos)++;
  return p == &ns->list ? nullptr : mnt_of_list(p);
}

void m_stop(seq_file* m, void*) { up_read(&static_cast<namespace_*>(m->private_)->sem); }

struct flag_text {
  u32 flag;
  const char* text;
};

constexpr flag_text kSuperFlags[] = {{MS_SYNCHRONOUS, ",sync"},
                                     {MS_DIRSYNC, ",dirsync"},
                                     {MS_MANDLOCK, ",mand"},
                                     {MS_NOATIME, ",noatime"},
                                     {MS_NODIRATIME, ",nodiratime"}};
constexpr flag_text kMountFlags[] = {{MNT_NOSUID, ",nosuid"}, {MNT_NODEV, ",nodev"}, {MNT_NOEXEC, ",noexec"}};

int show_vfsmnt(seq_file* m, void* v) {
  auto* mnt = static_cast<vfsmount*>(v);
  super_block* sb = mnt->mnt_sb;
  seq_escape(m, mnt->mnt_devname ? mnt->mnt_devname : "none", kEscapes);
  seq_puts(m, " ");
  seq_path(m, mnt, mnt->mnt_root, kEscapes);
  seq_puts(m, " ");
  seq_escape(m, sb->s_type->name, kEscapes);
  seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
  for (const flag_text& f : kSuperFlags)
    if (sb->s_flags & f.flag) seq_puts(m, f.text);
  for (const flag_text& f : kMountFlags)
    if ((u32)mnt->mnt_flags & f.flag) seq_puts(m, f.text);
  int err = 0;
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt);
  seq_puts(m, " 0 0\n");
  return err;
}

}  // namespace

seq_operations mounts_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_vfsmnt};

// ---- start-up ----

namespace {

void init_mount_tree(void) {
  vfsmount* mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
  if (IS_ERR(mnt)) panic("Can't create rootfs");
  auto* ns = static_cast<namespace_*>(kmalloc(sizeof(namespace_), GFP_KERNEL));
  if (!ns) panic("Can't allocate initial namespace");
  atomic_set(&ns->count, 1);
  INIT_LIST_HEAD(&ns->list);
  init_rwsem(&ns->sem);
  list_add(&mnt->mnt_list, &ns->list);
  ns->root = mnt;

  // The first reference is the initial task's; every task made before now gets one.
  init_task.namespace_ = ns;
  task_struct *g, *p;
  read_lock(&tasklist_lock);
  do_each_thread(g, p) {
    atomic_inc(&ns->count);
    p->namespace_ = ns;
  }
  while_each_thread(g, p);
  read_unlock(&tasklist_lock);

  set_fs_pwd(current->fs, ns->root, ns->root->mnt_root);
  set_fs_root(current->fs, ns->root, ns->root->mnt_root);
}

}  // namespace

void mnt_init(unsigned long) {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!mnt_cache) panic("Cannot create vfsmount cache");
  constexpr u32 order = 0;
  mount_hashtable = reinterpret_cast<list_head*>(__get_free_page(GFP_ATOMIC));
  if (!mount_hashtable) panic("Failed to allocate mount hash table\n");
  u32 nr_hash = (PAGE_SIZE << order) / sizeof(list_head);
  hash_bits = 0;
  while (nr_hash >> (hash_bits + 1)) hash_bits++;
  nr_hash = 1u << hash_bits;
  hash_mask = nr_hash - 1;
  printk("Mount-cache hash table entries: %d (order: %ld, %ld bytes)\n", (int)nr_hash, (long)order,
         (long)(PAGE_SIZE << order));
  for (u32 i = 0; i < nr_hash; i++) INIT_LIST_HEAD(&mount_hashtable[i]);
  sysfs_init();
  init_rootfs();
  init_mount_tree();
}

}  // namespace tavro
