// lf_super: super blocks. Every live instance is on super_blocks and on its type's fs_supers;
// it is made by a type's get_sb through sget (one of the generic constructors below), found
// by device, remounted and synced, and shut down through kill_sb when its last active
// reference goes. s_count counts holders of the record, with SUPER_BIAS while the instance
// lives; s_active counts mounts and internal users. Instances without a device get an
// anonymous number; kernel mounts are mounts attached nowhere.
#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/blkdev.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/fs.h"
#include "linux/idr.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/smp_lock.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/syscalls.h"
#include "linux/writeback.h"

namespace tavro {

void get_filesystem(file_system_type* fs);

LIST_HEAD(super_blocks);
spinlock_t sb_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr u32 kLineBytes = 64;
constexpr loff_t kMaxNonLfs = 0x7FFFFFFF;
constexpr u32 kBdevNameSize = 32;

const super_operations default_op = {};
// Serialises sync_filesystems.
DECLARE_MUTEX(mutex);
idr unnamed_dev_idr;
spinlock_t unnamed_dev_lock = SPIN_LOCK_UNLOCKED;

super_block* sb_entry(list_head* l) { return list_entry(l, super_block, s_list); }

// The record sits QV_SUPER_PLACEMENT bytes past a line in a block of its own, the block's
// address in the word before it.
super_block* alloc_super(void) {
  void* raw = kmalloc(sizeof(super_block) + kLineBytes + QV_SUPER_PLACEMENT, GFP_KERNEL);
  if (!raw) return nullptr;
  u32 line = (reinterpret_cast<u32>(raw) + kLineBytes - 1) & ~(kLineBytes - 1);
  auto* s = reinterpret_cast<super_block*>(line + QV_SUPER_PLACEMENT);
  reinterpret_cast<void**>(s)[-1] = raw;
  memset(s, 0, sizeof *s);
  INIT_LIST_HEAD(&s->s_dirty);
  INIT_LIST_HEAD(&s->s_io);
  INIT_LIST_HEAD(&s->s_files);
  INIT_LIST_HEAD(&s->s_instances);
  INIT_HLIST_HEAD(&s->s_anon);
  init_rwsem(&s->s_umount);
  sema_init(&s->s_lock, 1);
  down_write(&s->s_umount);
  s->s_count = SUPER_BIAS;
  atomic_set(&s->s_active, 1);
  sema_init(&s->s_vfs_rename_sem, 1);
  sema_init(&s->s_dquot.dqio_sem, 1);
  sema_init(&s->s_dquot.dqonoff_sem, 1);
  init_rwsem(&s->s_dquot.dqptr_sem);
  init_waitqueue_head(&s->s_wait_unfrozen);
  s->s_maxbytes = kMaxNonLfs;
  s->dq_op = nullptr;
  s->s_qcop = nullptr;
  s->s_op = &default_op;
  return s;
}

void destroy_super(super_block* s) { kfree(reinterpret_cast<void**>(s)[-1]); }

void put_super(super_block* s) {
  spin_lock(&sb_lock);
  put_super_locked(s);
  spin_unlock(&sb_lock);
}

// Entered with sb_lock held, which it releases: 1 with an active reference and s_umount held
// for writing; 0 when the instance was dying (the caller searches again).
int grab_super(super_block* s) {
  s->s_count++;
  spin_unlock(&sb_lock);
  down_write(&s->s_umount);
  if (s->s_root) {
    spin_lock(&sb_lock);
    if (s->s_count > SUPER_BIAS) {
      atomic_inc(&s->s_active);
      s->s_count--;
      spin_unlock(&sb_lock);
      return 1;
    }
    spin_unlock(&sb_lock);
  }
  up_write(&s->s_umount);
  put_super(s);
  yield();
  return 0;
}

template <typename Match>
super_block* find_mounted(Match match) {
  for (;;) {
    spin_lock(&sb_lock);
    super_block* found = nullptr;
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
      if (match(sb_entry(l))) {
        found = sb_entry(l);
        break;
      }
    }
    if (!found) {
      spin_unlock(&sb_lock);
      return nullptr;
    }
    found->s_count++;
    spin_unlock(&sb_lock);
    down_read(&found->s_umount);
    if (found->s_root) return found;
    drop_super(found);
  }
}

int compare_single(super_block*, void*) { return 1; }

int test_bdev_super(super_block* s, void* data) { return s->s_bdev == data; }

int set_bdev_super(super_block* s, void* data) {
  s->s_bdev = static_cast<block_device*>(data);
  s->s_dev = s->s_bdev->bd_dev;
  return 0;
}

// A fresh instance from sget is filled; a failure deactivates it.
super_block* fill_new(super_block* s, int flags, void* data, fill_super_t fill_super) {
  s->s_flags = (u32)flags;
  int error = fill_super(s, data, (flags & (int)MS_VERBOSE) ? 1 : 0);
  if (error) {
    up_write(&s->s_umount);
    deactivate_super(s);
    return ERR_PTR<super_block>(error);
  }
  s->s_flags |= SB_ACTIVE;
  return s;
}

void mark_files_ro(super_block* sb) {
  spin_lock(&files_lock);
  for (list_head* l = sb->s_files.next; l != &sb->s_files; l = l->next) {
    file* f = list_entry(l, file, f_list);
    if (S_ISREG(f->f_dentry->d_inode->i_mode) && atomic_read(&f->f_count)) f->f_mode &= (u16)~FILE_MODE_WRITE;
  }
  spin_unlock(&files_lock);
}

void do_emergency_remount(unsigned long) {
  spin_lock(&sb_lock);
  for (list_head* l = super_blocks.next; l != &super_blocks;) {
    super_block* sb = sb_entry(l);
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && sb->s_bdev && !(sb->s_flags & MS_RDONLY)) {
      lock_kernel();
      do_remount_sb(sb, (int)MS_RDONLY, nullptr, 1);
      unlock_kernel();
    }
    up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    // An instance that left the list meanwhile has no next one: the walk starts again, past
    // the instances already read-only.
    l = sb->s_list.next ? sb->s_list.next : super_blocks.next;
    put_super_locked(sb);
  }
  spin_unlock(&sb_lock);
  printk("Emergency Remount complete\n");
}

}  // namespace

void put_super_locked(super_block* s) {
  if (!--s->s_count) destroy_super(s);
}

void deactivate_super(super_block* s) {
  file_system_type* fs = s->s_type;
  if (!atomic_dec_and_lock(&s->s_active, &sb_lock)) return;
  s->s_count -= SUPER_BIAS - 1;
  spin_unlock(&sb_lock);
  down_write(&s->s_umount);
  fs->kill_sb(s);
  // Inodes still held read the record at their last iput: it stays, and so do the type.
  if (s->s_flags & SB_BUSY_KEPT) return;
  put_filesystem(fs);
  put_super(s);
}
EXPORT_SYMBOL(deactivate_super);

void generic_shutdown_super(super_block* sb) {
  dentry* root = sb->s_root;
  const super_operations* sop = sb->s_op;
  if (root) {
    sb->s_root = nullptr;
    shrink_dcache_parent(root);
    shrink_dcache_anon(&sb->s_anon);
    dput(root);
    fsync_super(sb);
    lock_super(sb);
    lock_kernel();
    sb->s_flags &= ~SB_ACTIVE;
    invalidate_inodes(sb);
    if (sop->write_super && sb->s_dirt) sop->write_super(sb);
    if (sop->put_super) sop->put_super(sb);
    if (invalidate_inodes(sb)) {
      printk("VFS: Busy inodes after unmount. Self-destruct in 5 seconds.  Have a nice day...\n");
      // The record is never freed: those inodes read it when they go.
      sb->s_flags |= SB_BUSY_KEPT;
    }
    unlock_kernel();
    unlock_super(sb);
  }
  spin_lock(&sb_lock);
  list_del(&sb->s_list);
  list_del(&sb->s_instances);
  spin_unlock(&sb_lock);
  up_write(&sb->s_umount);
}
EXPORT_SYMBOL(generic_shutdown_super);

super_block* sget(file_system_type* type, int (*test)(super_block*, void*), int (*set)(super_block*, void*),
                  void* data) {
  super_block* s = nullptr;
  for (;;) {
    spin_lock(&sb_lock);
    bool again = false;
    if (test) {
      for (list_head* l = type->fs_supers.next; l != &type->fs_supers; l = l->next) {
        super_block* old = list_entry(l, super_block, s_instances);
        if (!test(old, data)) continue;
        // grab_super drops sb_lock either way.
        if (!grab_super(old)) {
          again = true;
          break;
        }
        if (s) destroy_super(s);
        return old;
      }
    }
    if (again) continue;
    if (s) break;
    spin_unlock(&sb_lock);
    s = alloc_super();
    if (!s) return ERR_PTR<super_block>(-ENOMEM);
    // The lock was dropped: the search runs again.
  }
  int err = set(s, data);
  if (err) {
    spin_unlock(&sb_lock);
    destroy_super(s);
    return ERR_PTR<super_block>(err);
  }
  s->s_type = type;
  list_add_tail(&s->s_list, &super_blocks);
  list_add(&s->s_instances, &type->fs_supers);
  spin_unlock(&sb_lock);
  get_filesystem(type);
  return s;
}
EXPORT_SYMBOL(sget);

void drop_super(super_block* sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}
EXPORT_SYMBOL(drop_super);

super_block* get_super(block_device* bdev) {
  if (!bdev) return nullptr;
  return find_mounted([bdev](super_block* sb) { return sb->s_bdev == bdev; });
}
EXPORT_SYMBOL(get_super);

super_block* user_get_super(dev_t dev) {
  return find_mounted([dev](super_block* sb) { return sb->s_dev == dev; });
}
EXPORT_SYMBOL(user_get_super);

long sys_ustat(unsigned int dev, ustat* ubuf) {
  dev_t kdev = new_decode_dev(dev);
  super_block* s = user_get_super(kdev);
  if (!s) return -EINVAL;
  kstatfs sbuf;
  int err = vfs_statfs(s, &sbuf);
  drop_super(s);
  if (err) return err;
  ustat tmp;
  memset(&tmp, 0, sizeof tmp);
  tmp.f_tfree = (s32)sbuf.f_bfree;
  tmp.f_tinode = sbuf.f_ffree;
  return copy_to_user(ubuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// Each instance dirty when the walk reaches it is written once: the walk goes on from its
// place (from the head when it left the list), so that an instance its write_super leaves
// dirty, or one without write_super, cannot keep the pass going for ever.
void sync_supers(void) {
  spin_lock(&sb_lock);
  for (list_head* l = super_blocks.next; l != &super_blocks;) {
    super_block* sb = sb_entry(l);
    if (!sb->s_dirt) {
      l = l->next;
      continue;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    lock_super(sb);
    if (sb->s_root && sb->s_dirt && sb->s_op->write_super) sb->s_op->write_super(sb);
    unlock_super(sb);
    up_read(&sb->s_umount);
    spin_lock(&sb_lock);
    l = sb->s_list.next ? sb->s_list.next : super_blocks.next;
    put_super_locked(sb);
  }
  spin_unlock(&sb_lock);
}

void sync_filesystems(int wait) {
  down(&mutex);
  spin_lock(&sb_lock);
  for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
    super_block* sb = sb_entry(l);
    if (sb->s_op->sync_fs && !(sb->s_flags & MS_RDONLY)) sb->s_need_sync_fs = 1;
  }
  spin_unlock(&sb_lock);
  // Each call drops sb_lock: the walk starts again from the head after it.
  for (;;) {
    spin_lock(&sb_lock);
    super_block* sb = nullptr;
    for (list_head* l = super_blocks.next; l != &super_blocks; l = l->next) {
      super_block* candidate = sb_entry(l);
      if (!candidate->s_need_sync_fs) continue;
      candidate->s_need_sync_fs = 0;
      if (candidate->s_flags & MS_RDONLY) continue;
      sb = candidate;
      break;
    }
    if (!sb) {
      spin_unlock(&sb_lock);
      break;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && (wait || sb->s_dirt)) sb->s_op->sync_fs(sb, wait);
    drop_super(sb);
  }
  up(&mutex);
}

int do_remount_sb(super_block* sb, int flags, void* data, int force) {
  if (!(flags & (int)MS_RDONLY) && bdev_read_only(sb->s_bdev)) return -EACCES;
  shrink_dcache_sb(sb);
  fsync_super(sb);
  // Going read-only: no file may write, unless forced, which takes writing away from them.
  if ((flags & (int)MS_RDONLY) && !(sb->s_flags & MS_RDONLY)) {
    if (force)
      mark_files_ro(sb);
    else if (!fs_may_remount_ro(sb))
      return -EBUSY;
  }
  if (sb->s_op->remount_fs) {
    lock_super(sb);
    int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char*>(data));
    unlock_super(sb);
    if (retval) return retval;
  }
  sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | ((u32)flags & MS_RMT_MASK);
  return 0;
}

void emergency_remount(void) { pdflush_operation(do_emergency_remount, 0); }

int set_anon_super(super_block* s, void*) {
  spin_lock(&unnamed_dev_lock);
  if (!idr_pre_get(&unnamed_dev_idr, GFP_ATOMIC)) {
    spin_unlock(&unnamed_dev_lock);
    return -ENOMEM;
  }
  // The allocator's generation fills the top byte: only the low 24 bits are the id.
  int dev = idr_get_new(&unnamed_dev_idr, nullptr);
  spin_unlock(&unnamed_dev_lock);
  if (dev == -1) return -ENOMEM;
  if ((dev & MAX_ID_MASK) == (1 << MINORBITS)) {
    spin_lock(&unnamed_dev_lock);
    idr_remove(&unnamed_dev_idr, dev);
    spin_unlock(&unnamed_dev_lock);
    return -EMFILE;
  }
  s->s_dev = MKDEV(0, (u32)dev & MINORMASK);
  return 0;
}
EXPORT_SYMBOL(set_anon_super);

void kill_anon_super(super_block* sb) {
  int slot = (int)MINOR(sb->s_dev);
  generic_shutdown_super(sb);
  // Kept with its inodes, the instance keeps its number too.
  if (sb->s_flags & SB_BUSY_KEPT) return;
  spin_lock(&unnamed_dev_lock);
  idr_remove(&unnamed_dev_idr, slot);
  spin_unlock(&unnamed_dev_lock);
}
EXPORT_SYMBOL(kill_anon_super);

void kill_litter_super(super_block* sb) {
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}
EXPORT_SYMBOL(kill_litter_super);

void kill_block_super(super_block* sb) {
  block_device* bdev = sb->s_bdev;
  generic_shutdown_super(sb);
  set_blocksize(bdev, (int)sb->s_old_blocksize);
  close_bdev_excl(bdev);
}
EXPORT_SYMBOL(kill_block_super);

void unnamed_dev_init(void) { idr_init(&unnamed_dev_idr); }

super_block* get_sb_nodev(file_system_type* fs_type, int flags, void* data, fill_super_t fill_super) {
  super_block* s = sget(fs_type, nullptr, set_anon_super, nullptr);
  if (IS_ERR(s)) return s;
  return fill_new(s, flags, data, fill_super);
}
EXPORT_SYMBOL(get_sb_nodev);

super_block* get_sb_single(file_system_type* fs_type, int flags, void* data, fill_super_t fill_super) {
  super_block* s = sget(fs_type, compare_single, set_anon_super, nullptr);
  if (IS_ERR(s)) return s;
  if (!s->s_root) {
    s = fill_new(s, flags, data, fill_super);
    if (IS_ERR(s)) return s;
  }
  do_remount_sb(s, flags, data, 0);
  return s;
}
EXPORT_SYMBOL(get_sb_single);

super_block* get_sb_bdev(file_system_type* fs_type, int flags, const char* dev_name, void* data,
                         fill_super_t fill_super) {
  block_device* bdev = open_bdev_excl(dev_name, flags, fs_type);
  if (IS_ERR(bdev)) return reinterpret_cast<super_block*>(bdev);
  down(&bdev->bd_mount_sem);
  super_block* s = sget(fs_type, test_bdev_super, set_bdev_super, bdev);
  up(&bdev->bd_mount_sem);
  if (!IS_ERR(s) && !s->s_root) {
    // A new instance keeps the device open until it is killed.
    char b[kBdevNameSize];
    strlcpy(s->s_id, bdevname(bdev, b), sizeof s->s_id);
    s->s_old_blocksize = bdev->bd_block_size;
    sb_set_blocksize(s, (int)s->s_old_blocksize);
    return fill_new(s, flags, data, fill_super);
  }
  if (!IS_ERR(s) && (((u32)flags ^ s->s_flags) & MS_RDONLY)) {
    up_write(&s->s_umount);
    deactivate_super(s);
    s = ERR_PTR<super_block>(-EBUSY);
  }
  close_bdev_excl(bdev);
  return s;
}
EXPORT_SYMBOL(get_sb_bdev);

vfsmount* do_kern_mount(const char* fstype, int flags, const char* name, void* data) {
  file_system_type* type = get_fs_type(fstype);
  if (!type) return ERR_PTR<vfsmount>(-ENODEV);
  // Every way out gives the type's module reference back.
  vfsmount* mnt = alloc_vfsmnt(name);
  if (!mnt) {
    put_filesystem(type);
    return ERR_PTR<vfsmount>(-ENOMEM);
  }
  super_block* sb = type->get_sb(type, flags, name, data);
  if (IS_ERR(sb)) {
    free_vfsmnt(mnt);
    put_filesystem(type);
    return reinterpret_cast<vfsmount*>(sb);
  }
  mnt->mnt_sb = sb;
  mnt->mnt_root = dget(sb->s_root);
  mnt->mnt_mountpoint = sb->s_root;
  mnt->mnt_parent = mnt;
  up_write(&sb->s_umount);
  put_filesystem(type);
  return mnt;
}
EXPORT_SYMBOL(do_kern_mount);

vfsmount* kern_mount(file_system_type* type) { return do_kern_mount(type->name, 0, type->name, nullptr); }
EXPORT_SYMBOL(kern_mount);

}  // namespace tavro
