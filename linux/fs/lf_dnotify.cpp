// lf_dnotify: directory notification. A task asks with F_NOTIFY on a directory descriptor for
// a signal when entries of the directory are read, written, made, removed, renamed or change
// attributes; the request is dropped when it fires (unless DN_MULTISHOT) or the task closes a
// descriptor of the directory file.
#include "linux/dnotify.h"

#include "asm/errno.h"
#include "linux/dcache.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "os2/mm/om_slab.h"
#include "os2/qvcurrent.h"

// The lists are walked through the addresses of their packed next fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

// The setting "dir-notify-enable": 0 refuses new requests and silences dnotify_parent.
int dir_notify_enable = 1;

struct dnotify_struct {
  dnotify_struct* dn_next;
  u32 dn_mask;
  s32 dn_fd;
  file* dn_filp;
  files_struct* dn_owner;
} __packed;
static_assert(sizeof(dnotify_struct) == 20);

namespace {

constexpr const char* kModule = "lf_dnotify";

rwlock_t dn_lock = RW_LOCK_UNLOCKED;
kmem_cache_t* dn_cache;

// dn_lock held for writing.
void redo_inode_mask(inode* inode) {
  u32 new_mask = 0;
  for (dnotify_struct* dn = inode->i_dnotify; dn; dn = dn->dn_next) new_mask |= dn->dn_mask & ~DN_MULTISHOT;
  inode->i_dnotify_mask = new_mask;
}

}  // namespace

void dnotify_flush(file* filp, files_struct* id) {
  inode* inode = filp->f_dentry->d_inode;
  if (!S_ISDIR(inode->i_mode)) return;
  write_lock(&dn_lock);
  for (dnotify_struct** prev = &inode->i_dnotify; dnotify_struct* dn = *prev; prev = &dn->dn_next) {
    if (dn->dn_owner == id && dn->dn_filp == filp) {
      *prev = dn->dn_next;
      redo_inode_mask(inode);
      kmem_cache_free(dn_cache, dn);
      break;
    }
  }
  write_unlock(&dn_lock);
}

int fcntl_dirnotify(int fd, file* filp, unsigned long arg) {
  files_struct* id = current->files;
  if ((arg & ~DN_MULTISHOT) == 0) {
    dnotify_flush(filp, id);
    return 0;
  }
  if (!dir_notify_enable) return -EINVAL;
  inode* inode = filp->f_dentry->d_inode;
  if (!S_ISDIR(inode->i_mode)) return -ENOTDIR;
  auto* dn = static_cast<dnotify_struct*>(kmem_cache_alloc(dn_cache, SLAB_KERNEL));
  if (!dn) return -ENOMEM;
  int error = 0;
  write_lock(&dn_lock);
  for (dnotify_struct* odn = inode->i_dnotify; odn; odn = odn->dn_next) {
    if (odn->dn_owner == id && odn->dn_filp == filp) {
      odn->dn_fd = fd;
      odn->dn_mask |= (u32)arg;
      inode->i_dnotify_mask |= (u32)arg & ~DN_MULTISHOT;
      goto out_free;
    }
  }
  // An uncaptured OS/2 caller's task ends with its call, and its pid is given again later: as
  // the file's owner it would have an event signal whoever has that pid then. Such a caller is
  // never told (unless it names an owner itself).
  if (!QV_os2_caller_key(current)) {
    error = f_setown(filp, (unsigned long)current->pid, 0);
    if (error) goto out_free;
  }
  dn->dn_mask = (u32)arg;
  dn->dn_fd = fd;
  dn->dn_filp = filp;
  dn->dn_owner = id;
  inode->i_dnotify_mask |= (u32)arg & ~DN_MULTISHOT;
  dn->dn_next = inode->i_dnotify;
  inode->i_dnotify = dn;
  write_unlock(&dn_lock);
  return 0;
out_free:
  write_unlock(&dn_lock);
  kmem_cache_free(dn_cache, dn);
  return error;
}

void __inode_dir_notify(inode* inode, unsigned long event) {
  bool changed = false;
  write_lock(&dn_lock);
  for (dnotify_struct** prev = &inode->i_dnotify; dnotify_struct* dn = *prev;) {
    if (!(dn->dn_mask & event)) {
      prev = &dn->dn_next;
      continue;
    }
    send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
    if (dn->dn_mask & DN_MULTISHOT) {
      prev = &dn->dn_next;
    } else {
      *prev = dn->dn_next;
      changed = true;
      kmem_cache_free(dn_cache, dn);
    }
  }
  if (changed) redo_inode_mask(inode);
  write_unlock(&dn_lock);
}
EXPORT_SYMBOL(__inode_dir_notify);

void dnotify_parent(dentry* dentry, unsigned long event) {
  if (!dir_notify_enable) return;
  spin_lock(&dentry->d_lock);
  struct dentry* parent = dentry->d_parent;
  if (parent->d_inode->i_dnotify_mask & event) {
    if (!atomic_read(&parent->d_count)) {
      spin_unlock(&dentry->d_lock);
      QV_BUG(kModule, __LINE__);
      return;
    }
    dget(parent);
    spin_unlock(&dentry->d_lock);
    __inode_dir_notify(parent->d_inode, event);
    dput(parent);
  } else {
    spin_unlock(&dentry->d_lock);
  }
}
EXPORT_SYMBOL(dnotify_parent);

namespace {

int dnotify_init(void) {
  dn_cache = kmem_cache_create("dnotify_cache", sizeof(dnotify_struct), 0, 0, nullptr, nullptr);
  if (!dn_cache) panic("cannot create dnotify slab cache");
  return 0;
}

}  // namespace

__initcall(dnotify_init);

}  // namespace tavro
