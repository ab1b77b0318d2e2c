// lf_namei: the path walk. A name is copied in from its caller, cut into components at "/",
// and each component found under the current directory: in the dentry cache without locks,
// else under the directory's i_sem through the file system's lookup. On the way the walk checks
// search permission, steps over "." and "..", enters what is mounted on a dentry and follows
// symbolic links within fixed limits. This file also holds the permission check on inodes and
// the links kept in page 0 of their inode.
//
// References: a walk's nameidata holds one on its dentry and one on its mount; the component
// being looked up (`next`) holds its dentry and borrows the walk's mount until it crosses into
// a mount of its own.
#include "linux/namei.h"

#include "asm/errno.h"
#include "asm/page.h"
#include "asm/thread_info.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs_struct.h"
#include "linux/mm.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"

namespace tavro {

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u32 kUserTop = 0xC0000000;

inline bool is_rdonly(const inode* i) { return i->i_sb && (i->i_sb->s_flags & MS_RDONLY); }

// The owner's, the group's or the others' bits of the mode, as they apply to the caller.
umode_t mode_for_caller(const inode* inode) {
  umode_t mode = inode->i_mode;
  if (current->fsuid == inode->i_uid)
    mode >>= 6;
  else if (in_group_p(inode->i_gid))
    mode >>= 3;
  return mode;
}

// The search check of every directory passed, without the general routine's write rules.
int exec_permission_lite(inode* inode, nameidata* nd) {
  if (inode->i_op && inode->i_op->permission) return permission(inode, ACC_EXEC, nd);
  if (mode_for_caller(inode) & ACC_EXEC) return 0;
  if ((inode->i_mode & 0111) && capable(CAP_DAC_OVERRIDE)) return 0;
  if (S_ISDIR(inode->i_mode) && capable(CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}

// The cache's judgement of a dentry found: kept, or (stale and unhashed by d_invalidate)
// dropped, null. A stale directory still in use stays: d_invalidate leaves it hashed, and
// dropping it would make the name unreachable while it is used, or doubled by the next lookup.
dentry* revalidate(dentry* d, nameidata* nd) {
  if (!d->d_op || !d->d_op->d_revalidate || d->d_op->d_revalidate(d, nd)) return d;
  if (d_invalidate(d)) return d;
  dput(d);
  return nullptr;
}

dentry* cached_lookup(dentry* parent, qstr* name, nameidata* nd) {
  dentry* d = __d_lookup(parent, name);
  if (!d) d = d_lookup(parent, name);
  return d ? revalidate(d, nd) : nullptr;
}

// A new dentry for the name handed to the directory's lookup; its answer, if any, replaces it.
dentry* lookup_new(inode* dir, dentry* parent, qstr* name, nameidata* nd) {
  if (!dir->i_op || !dir->i_op->lookup) return ERR_PTR<dentry>(-ENOTDIR);
  dentry* d = d_alloc(parent, name);
  if (!d) return ERR_PTR<dentry>(-ENOMEM);
  dentry* result = dir->i_op->lookup(dir, d, nd);
  if (!result) return d;
  dput(d);
  return result;
}

// The slow half of a component's lookup: under the directory's i_sem, so that two tasks do
// not both create a dentry for one name.
dentry* real_lookup(dentry* parent, qstr* name, nameidata* nd) {
  inode* dir = parent->d_inode;
  down(&dir->i_sem);
  dentry* result = d_lookup(parent, name);
  if (!result) {
    result = lookup_new(dir, parent, name, nd);
    up(&dir->i_sem);
    return result;
  }
  up(&dir->i_sem);
  // Another task made it meanwhile: judged as any cached one, but a stale one that went is
  // not looked for again.
  result = revalidate(result, nd);
  return result ? result : ERR_PTR<dentry>(-ENOENT);
}

// One component under nd into next; next.mnt is nd's mount, borrowed.
int do_lookup(nameidata* nd, qstr* name, path* next) {
  next->mnt = nd->mnt;
  dentry* d = __d_lookup(nd->dentry, name);
  if (d) d = revalidate(d, nd);
  if (!d) {
    d = real_lookup(nd->dentry, name, nd);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
  }
  next->dentry = d;
  return 0;
}

// next's mount is its own once it crossed into a mount; until then it is nd's.
void release_next(path* next, nameidata* nd) {
  dput(next->dentry);
  if (next->mnt != nd->mnt) mntput(next->mnt);
}

void move_to_next(path* next, nameidata* nd) {
  dput(nd->dentry);
  if (nd->mnt != next->mnt) {
    mntput(nd->mnt);
    nd->mnt = next->mnt;
  }
  nd->dentry = next->dentry;
}

// Every mount stacked on next, the newest on top.
void follow_mount_next(path* next, nameidata* nd) {
  while (d_mountpoint(next->dentry)) {
    vfsmount* mounted = lookup_mnt(next->mnt, next->dentry);
    if (!mounted) break;
    if (next->mnt != nd->mnt) mntput(next->mnt);
    next->mnt = mounted;
    dput(next->dentry);
    next->dentry = dget(mounted->mnt_root);
  }
}

// Every mount stacked on the pair, the newest on top; the references move with it.
void follow_mount(vfsmount** mntp, dentry** dentryp) {
  while (d_mountpoint(*dentryp)) {
    vfsmount* mounted = lookup_mnt(*mntp, *dentryp);
    if (!mounted) break;
    mntput(*mntp);
    *mntp = mounted;
    dput(*dentryp);
    *dentryp = dget(mounted->mnt_root);
  }
}

// "..": never above the task's root; out of a mount's root to its mount point, as often as
// mounts are stacked; then into whatever is mounted on the result.
void follow_dotdot(nameidata* nd) {
  vfsmount* mnt = nd->mnt;
  dentry* d = nd->dentry;
  for (;;) {
    fs_struct* fs = current->fs;
    read_lock(&fs->lock);
    bool at_root = d == fs->root && mnt == fs->rootmnt;
    read_unlock(&fs->lock);
    if (at_root) break;
    spin_lock(&dcache_lock);
    if (d != mnt->mnt_root) {
      dentry* parent = dget(d->d_parent);
      spin_unlock(&dcache_lock);
      dput(d);
      d = parent;
      break;
    }
    spin_unlock(&dcache_lock);
    spin_lock(&vfsmount_lock);
    vfsmount* parent = mnt->mnt_parent;
    if (parent == mnt) {
      spin_unlock(&vfsmount_lock);
      break;
    }
    mntget(parent);
    dentry* mountpoint = dget(mnt->mnt_mountpoint);
    spin_unlock(&vfsmount_lock);
    dput(d);
    d = mountpoint;
    mntput(mnt);
    mnt = parent;
  }
  follow_mount(&mnt, &d);
  nd->mnt = mnt;
  nd->dentry = d;
}

// The link step: nd is released on failure, as follow_link's contract has it.
int do_follow_link(dentry* link, nameidata* nd) {
  task_struct* t = current;
  if (t->link_count >= MAX_NESTED_LINKS || t->total_link_count >= MAX_WALK_LINKS) {
    path_release(nd);
    return -ELOOP;
  }
  cond_resched();
  t->link_count++;
  t->total_link_count++;
  update_atime(link->d_inode);
  int err = link->d_inode->i_op->follow_link(link, nd);
  t->link_count--;
  return err;
}

// A link step on next, which keeps a reference of its own on its mount across it (the link
// may release nd, whose mount next borrows).
int follow_link_next(path* next, nameidata* nd) {
  if (next->mnt == nd->mnt) mntget(next->mnt);
  int err = do_follow_link(next->dentry, nd);
  dput(next->dentry);
  mntput(next->mnt);
  return err;
}

// The start of an absolute name: the task's root. This system never sets an alternative root.
void walk_init_root(nameidata* nd) {
  fs_struct* fs = current->fs;
  read_lock(&fs->lock);
  nd->mnt = mntget(fs->rootmnt);
  nd->dentry = dget(fs->root);
  read_unlock(&fs->lock);
}

bool is_dot(const qstr* q) { return q->len == 1 && q->name[0] == '.'; }
bool is_dotdot(const qstr* q) { return q->len == 2 && q->name[0] == '.' && q->name[1] == '.'; }

int hash_component(dentry* dir, qstr* name) {
  if (dir->d_op && dir->d_op->d_hash) {
    int err = dir->d_op->d_hash(dir, name);
    if (err < 0) return err;
  }
  return 0;
}

dentry* __lookup_hash(qstr* name, dentry* base, nameidata* nd) {
  inode* dir = base->d_inode;
  int err = permission(dir, ACC_EXEC, nd);
  if (err) return ERR_PTR<dentry>(err);
  err = hash_component(base, name);
  if (err < 0) return ERR_PTR<dentry>(err);
  dentry* d = cached_lookup(base, name, nd);
  if (d) return d;
  return lookup_new(dir, base, name, nd);
}

}  // namespace

// ---- names from callers ----

namespace {

// The name at filename into the page: 0 or -errno. Only kernel callers may name kernel
// memory; a program's name stops where its half of the address space does.
int do_getname(const char* filename, char* page) {
  u32 at = reinterpret_cast<u32>(filename);
  long len = PAGE_SIZE;
  if (at >= kUserTop) {
    if (current_thread_info()->addr_limit != KERNEL_DS) return -EFAULT;
  } else if (kUserTop - at < PAGE_SIZE) {
    len = (long)(kUserTop - at);
  }
  long n = strncpy_from_user(page, filename, len);
  if (n < 0) return (int)n;
  if (n == 0) return -ENOENT;
  if (n >= len) return -ENAMETOOLONG;
  return 0;
}

}  // namespace

char* getname(const char* filename) {
  // A machine started without the file system's caches has no buffer for a name.
  if (!names_cachep) return ERR_PTR<char>(-ENOMEM);
  auto* name = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!name) return ERR_PTR<char>(-ENOMEM);
  int err = do_getname(filename, name);
  if (err) {
    putname(name);
    return ERR_PTR<char>(err);
  }
  return name;
}
EXPORT_SYMBOL(getname);

void putname(const char* name) { kmem_cache_free(names_cachep, const_cast<char*>(name)); }

// ---- the walk ----

void path_release(nameidata* nd) {
  dput(nd->dentry);
  mntput(nd->mnt);
}
EXPORT_SYMBOL(path_release);

int link_path_walk(const char* name, nameidata* nd) {
  path next = {};
  inode* inode;
  int err = 0;
  unsigned int lookup_flags = nd->flags;
  while (*name == '/') name++;
  if (!*name) goto return_reval;
  inode = nd->dentry->d_inode;
  // A link's target is resolved completely, whatever the caller asked of its own last name.
  if (current->link_count) lookup_flags = ND_FOLLOW;

  for (;;) {
    err = exec_permission_lite(inode, nd);
    if (err) break;

    qstr this_;
    this_.name = reinterpret_cast<const unsigned char*>(name);
    {
      u32 hash = init_name_hash();
      unsigned char c = (unsigned char)*name;
      do {
        name++;
        hash = partial_name_hash(c, hash);
        c = (unsigned char)*name;
      } while (c && c != '/');
      this_.len = (u32)(reinterpret_cast<const unsigned char*>(name) - this_.name);
      this_.hash = end_name_hash(hash);
    }
    if (!*name) goto last_component;
    while (*++name == '/') {
    }
    if (!*name) goto last_with_slashes;

    if (is_dot(&this_)) continue;
    if (is_dotdot(&this_)) {
      follow_dotdot(nd);
      inode = nd->dentry->d_inode;
      continue;
    }
    err = hash_component(nd->dentry, &this_);
    if (err < 0) break;
    nd->flags |= ND_CONTINUE;
    err = do_lookup(nd, &this_, &next);
    if (err) break;
    follow_mount_next(&next, nd);
    inode = next.dentry->d_inode;
    err = -ENOENT;
    if (!inode) goto out_dput;
    err = -ENOTDIR;
    if (!inode->i_op) goto out_dput;
    if (inode->i_op->follow_link) {
      err = follow_link_next(&next, nd);
      if (err) return err;
      inode = nd->dentry->d_inode;
      err = -ENOENT;
      if (!inode) break;
      err = -ENOTDIR;
      if (!inode->i_op) break;
    } else {
      move_to_next(&next, nd);
    }
    err = -ENOTDIR;
    if (!inode->i_op->lookup) break;
    continue;

  last_with_slashes:
    lookup_flags |= ND_FOLLOW | ND_DIRECTORY;
  last_component:
    nd->flags &= ~ND_CONTINUE;
    if (lookup_flags & ND_PARENT) {
      nd->last = this_;
      nd->last_type = ND_LAST_NORM;
      if (is_dot(&this_))
        nd->last_type = ND_LAST_DOT;
      else if (is_dotdot(&this_))
        nd->last_type = ND_LAST_DOTDOT;
      else
        return 0;
      goto return_reval;
    }
    if (is_dot(&this_)) goto return_reval;
    if (is_dotdot(&this_)) {
      follow_dotdot(nd);
      goto return_reval;
    }
    err = hash_component(nd->dentry, &this_);
    if (err < 0) break;
    err = do_lookup(nd, &this_, &next);
    if (err) break;
    follow_mount_next(&next, nd);
    inode = next.dentry->d_inode;
    if ((lookup_flags & ND_FOLLOW) && inode && inode->i_op && inode->i_op->follow_link) {
      err = follow_link_next(&next, nd);
      if (err) return err;
      inode = nd->dentry->d_inode;
    } else {
      move_to_next(&next, nd);
    }
    err = -ENOENT;
    if (!inode) break;
    if (lookup_flags & ND_DIRECTORY) {
      err = -ENOTDIR;
      if (!inode->i_op || !inode->i_op->lookup) break;
    }
    return 0;

  out_dput:
    release_next(&next, nd);
    break;
  }
  path_release(nd);
  return err;

return_reval:
  // A file system that must confirm even the directory a walk ends on.
  if (nd->dentry && nd->dentry->d_sb && (nd->dentry->d_sb->s_type->fs_flags & FSTYPE_REVAL_DOT)) {
    dentry* d = nd->dentry;
    if (d->d_op && d->d_op->d_revalidate && !d->d_op->d_revalidate(d, nd)) {
      path_release(nd);
      return -ESTALE;
    }
  }
  return 0;
}

int path_walk(const char* name, nameidata* nd) {
  current->total_link_count = 0;
  return link_path_walk(name, nd);
}
EXPORT_SYMBOL(path_walk);

int path_lookup(const char* name, unsigned int flags, nameidata* nd) {
  nd->last_type = ND_LAST_ROOT;
  nd->flags = flags;
  if (*name == '/') {
    walk_init_root(nd);
  } else {
    fs_struct* fs = current->fs;
    read_lock(&fs->lock);
    nd->mnt = mntget(fs->pwdmnt);
    nd->dentry = dget(fs->pwd);
    read_unlock(&fs->lock);
  }
  // Before the first mount a task has neither.
  if (!nd->dentry || !nd->mnt) {
    dput(nd->dentry);
    mntput(nd->mnt);
    return -ENOENT;
  }
  current->total_link_count = 0;
  return link_path_walk(name, nd);
}
EXPORT_SYMBOL(path_lookup);

int __user_walk(const char* name, unsigned int flags, nameidata* nd) {
  char* tmp = getname(name);
  if (IS_ERR(tmp)) return (int)PTR_ERR(tmp);
  int err = path_lookup(tmp, flags, nd);
  putname(tmp);
  return err;
}
EXPORT_SYMBOL(__user_walk);

dentry* lookup_hash(qstr* name, dentry* base) { return __lookup_hash(name, base, nullptr); }
EXPORT_SYMBOL(lookup_hash);

dentry* lookup_one_len(const char* name, dentry* base, int len) {
  if (len <= 0) return ERR_PTR<dentry>(-EACCES);
  qstr this_;
  this_.name = reinterpret_cast<const unsigned char*>(name);
  this_.len = (u32)len;
  u32 hash = init_name_hash();
  for (int i = 0; i < len; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c == '/' || c == 0) return ERR_PTR<dentry>(-EACCES);
    hash = partial_name_hash(c, hash);
  }
  this_.hash = end_name_hash(hash);
  return lookup_hash(&this_, base);
}
EXPORT_SYMBOL(lookup_one_len);

// ---- crossing mounts ----

int follow_down(vfsmount** mntp, dentry** dentryp) {
  vfsmount* mounted = lookup_mnt(*mntp, *dentryp);
  if (!mounted) return 0;
  mntput(*mntp);
  *mntp = mounted;
  dput(*dentryp);
  *dentryp = dget(mounted->mnt_root);
  return 1;
}
EXPORT_SYMBOL(follow_down);

int follow_up(vfsmount** mntp, dentry** dentryp) {
  spin_lock(&vfsmount_lock);
  vfsmount* parent = (*mntp)->mnt_parent;
  if (parent == *mntp) {
    spin_unlock(&vfsmount_lock);
    return 0;
  }
  mntget(parent);
  dentry* mountpoint = dget((*mntp)->mnt_mountpoint);
  spin_unlock(&vfsmount_lock);
  dput(*dentryp);
  *dentryp = mountpoint;
  mntput(*mntp);
  *mntp = parent;
  return 1;
}
EXPORT_SYMBOL(follow_up);

// ---- permission ----

int vfs_permission(inode* inode, int mask) {
  umode_t mode = inode->i_mode;
  if (mask & ACC_WRITE) {
    // Device nodes and FIFOs stay writable on a read-only file system: they are not its data.
    if (is_rdonly(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode))) return -EROFS;
    if (inode->i_flags & INODE_FL_IMMUTABLE) return -EACCES;
  }
  if ((mode_for_caller(inode) & mask & (ACC_READ | ACC_WRITE | ACC_EXEC)) == mask) return 0;
  // Execution is granted by the override only to what someone may execute, or search.
  if (!(mask & ACC_EXEC) || (mode & 0111) || S_ISDIR(mode))
    if (capable(CAP_DAC_OVERRIDE)) return 0;
  if (mask == ACC_READ || (S_ISDIR(mode) && !(mask & ACC_WRITE)))
    if (capable(CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}
EXPORT_SYMBOL(vfs_permission);

int permission(inode* inode, int mask, nameidata* nd) {
  mask &= ~ACC_APPEND;
  if (inode->i_op && inode->i_op->permission) return inode->i_op->permission(inode, mask, nd);
  return vfs_permission(inode, mask);
}
EXPORT_SYMBOL(permission);

// ---- links ----

int vfs_follow_link(nameidata* nd, const char* link) {
  if (IS_ERR(link)) {
    path_release(nd);
    return (int)PTR_ERR(link);
  }
  if (*link == '/') {
    path_release(nd);
    walk_init_root(nd);
  }
  int err = link_path_walk(link, nd);
  if (err || current->link_count || nd->last_type != ND_LAST_NORM) return err;
  // Open follows a last link itself and goes on with last.name after the link's text is gone.
  auto* copy = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!copy) {
    path_release(nd);
    return -ENOMEM;
  }
  strcpy(copy, reinterpret_cast<const char*>(nd->last.name));
  nd->last.name = reinterpret_cast<const unsigned char*>(copy);
  return 0;
}
EXPORT_SYMBOL(vfs_follow_link);

int vfs_readlink(dentry*, char* buffer, int buflen, const char* link) {
  if (IS_ERR(link)) return (int)PTR_ERR(link);
  int len = (int)strlen(link);
  if (len > buflen) len = buflen;
  if (copy_to_user(buffer, link, (unsigned long)len)) return -EFAULT;
  return len;
}
EXPORT_SYMBOL(vfs_readlink);

namespace {

int readpage_filler(void* data, page* page) {
  auto* mapping = static_cast<address_space*>(data);
  return mapping->a_ops->readpage(nullptr, page);
}

// The text of a page-0 link, with the page held in *held; or an error pointer.
char* page_getlink(dentry* d, page** held) {
  address_space* mapping = d->d_inode->i_mapping;
  page* page = read_cache_page(mapping, 0, readpage_filler, mapping);
  if (IS_ERR(page)) return reinterpret_cast<char*>(page);
  wait_on_page_locked(page);
  if (!PageUptodate(page)) {
    page_cache_release(page);
    return ERR_PTR<char>(-EIO);
  }
  *held = page;
  return static_cast<char*>(page_address(page));
}

}  // namespace

int page_readlink(dentry* dentry, char* buffer, int buflen) {
  page* page = nullptr;
  int res = vfs_readlink(dentry, buffer, buflen, page_getlink(dentry, &page));
  if (page) page_cache_release(page);
  return res;
}
EXPORT_SYMBOL(page_readlink);

int page_follow_link(dentry* dentry, nameidata* nd) {
  page* page = nullptr;
  int res = vfs_follow_link(nd, page_getlink(dentry, &page));
  if (page) page_cache_release(page);
  return res;
}
EXPORT_SYMBOL(page_follow_link);

int page_symlink(inode* inode, const char* symname, int len) {
  address_space* mapping = inode->i_mapping;
  page* page = find_or_create_page(mapping, 0, mapping_gfp_mask(mapping));
  if (!page) return -ENOMEM;
  unsigned int end = (unsigned int)len - 1;
  int err = mapping->a_ops->prepare_write(nullptr, page, 0, end);
  if (err) {
    unlock_page(page);
    page_cache_release(page);
    return err;
  }
  memcpy(page_address(page), symname, end);
  mapping->a_ops->commit_write(nullptr, page, 0, end);
  if (!PageUptodate(page)) {
    err = mapping->a_ops->readpage(nullptr, page);
    wait_on_page_locked(page);
  } else {
    unlock_page(page);
  }
  page_cache_release(page);
  if (err < 0) return err;
  mark_inode_dirty(inode);
  return 0;
}
EXPORT_SYMBOL(page_symlink);

const inode_operations page_symlink_inode_operations = {
    .create = nullptr,
    .lookup = nullptr,
    .link = nullptr,
    .unlink = nullptr,
    .symlink = nullptr,
    .mkdir = nullptr,
    .rmdir = nullptr,
    .mknod = nullptr,
    .rename = nullptr,
    .readlink = page_readlink,
    .follow_link = page_follow_link,
};
EXPORT_SYMBOL(page_symlink_inode_operations);

}  // namespace tavro
