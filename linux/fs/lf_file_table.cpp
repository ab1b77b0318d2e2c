// lf_file_table: open files. Each is a `file` from the "filp" cache, counted against a limit
// by the objects the cache has constructed, kept on a list (its super block's s_files or a
// terminal's), turned from a descriptor into a reference and released at its last one.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/capability.h"
#include "linux/dcache.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mount.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/mm/om_slab.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {
constexpr s32 kNrFile = 8192;
constexpr unsigned long kCtorVerify = 4;
}  // namespace

files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = kNrFile};
EXPORT_SYMBOL(files_stat);
spinlock_t files_lock = SPIN_LOCK_UNLOCKED;
EXPORT_SYMBOL(files_lock);
kmem_cache_t* filp_cachep;

namespace {

// Over nr_files, taken with interrupts disabled: the cache constructs and destroys objects in
// any context.
spinlock_t filp_count_lock = SPIN_LOCK_UNLOCKED;
// The limit last reported as reached.
s32 old_max;

void count_files(int delta) {
  u32 flags;
  spin_lock_irqsave(&filp_count_lock, flags);
  files_stat.nr_files += delta;
  spin_unlock_irqrestore(&filp_count_lock, flags);
}

}  // namespace

void filp_ctor(void*, kmem_cache_t*, unsigned long cflags) {
  if ((cflags & (kCtorVerify | SLAB_CTOR_CONSTRUCTOR)) == SLAB_CTOR_CONSTRUCTOR) count_files(1);
}

void filp_dtor(void*, kmem_cache_t*, unsigned long) { count_files(-1); }

void files_init(unsigned long mempages) {
  // About a kilobyte per open file, at most a tenth of memory; never fewer than 8192.
  u64 n = (u64)mempages * (PAGE_SIZE / 1024) / 10;
  files_stat.max_files = n > 0x7FFFFFFF ? 0x7FFFFFFF : (s32)n;
  if (files_stat.max_files < kNrFile) files_stat.max_files = kNrFile;
}

file* get_empty_filp(void) {
  if (files_stat.nr_files < files_stat.max_files || capable(CAP_SYS_ADMIN)) {
    auto* f = static_cast<file*>(kmem_cache_alloc(filp_cachep, GFP_KERNEL));
    if (f) {
      memset(f, 0, sizeof *f);
      atomic_set(&f->f_count, 1);
      f->f_uid = current->fsuid;
      f->f_gid = current->fsgid;
      f->f_owner.lock = RW_LOCK_UNLOCKED;
      INIT_LIST_HEAD(&f->f_list);
      f->f_version = 0;
      return f;
    }
  }
  // Once per new, higher limit: a program looping at the limit does not fill the log.
  if (files_stat.max_files > old_max) {
    printk(KERN_INFO "VFS: file-max limit %d reached\n", files_stat.max_files);
    old_max = files_stat.max_files;
  } else if (files_stat.max_files < old_max) {
    printk(KERN_WARNING "VFS: filp allocation failed\n");
  }
  return nullptr;
}
EXPORT_SYMBOL(get_empty_filp);

void fput(file* f) {
  if (atomic_dec_and_test(&f->f_count)) __fput(f);
}
EXPORT_SYMBOL(fput);

void __fput(file* f) {
  dentry* d = f->f_dentry;
  vfsmount* mnt = f->f_vfsmnt;
  inode* i = d ? d->d_inode : nullptr;
  locks_remove_flock(f);
  if (f->f_op && f->f_op->release) f->f_op->release(i, f);
  if (i && i->i_cdev) cdev_put(i->i_cdev);
  if (f->f_op) module_put(f->f_op->owner);
  if (i && (f->f_mode & FILE_MODE_WRITE)) atomic_dec(&i->i_writecount);
  file_kill(f);
  f->f_dentry = nullptr;
  f->f_vfsmnt = nullptr;
  kmem_cache_free(filp_cachep, f);
  dput(d);
  mntput(mnt);
}

void put_filp(file* f) {
  if (!atomic_dec_and_test(&f->f_count)) return;
  file_kill(f);
  kmem_cache_free(filp_cachep, f);
}
EXPORT_SYMBOL(put_filp);

file* fget(unsigned int fd) {
  files_struct* files = current->files;
  if (!files) return nullptr;
  spin_lock(&files->file_lock);
  file* f = fcheck_files(files, fd);
  if (f) get_file(f);
  spin_unlock(&files->file_lock);
  return f;
}
EXPORT_SYMBOL(fget);

file* fget_light(unsigned int fd, int* fput_needed) {
  files_struct* files = current->files;
  *fput_needed = 0;
  if (!files) return nullptr;
  // A table nobody else uses needs no reference. Process 1's is used by every uncaptured door
  // caller, each forked from it with CLONE_FILES for one call, whatever its count says now.
  if (atomic_read(&files->count) == 1 && !(qv_init_task && files == qv_init_task->files))
    return fcheck_files(files, fd);
  spin_lock(&files->file_lock);
  file* f = fcheck_files(files, fd);
  if (f) {
    get_file(f);
    *fput_needed = 1;
  }
  spin_unlock(&files->file_lock);
  return f;
}

void file_move(file* f, list_head* list) {
  if (!list) return;
  spin_lock(&files_lock);
  list_move(&f->f_list, list);
  spin_unlock(&files_lock);
}

void file_kill(file* f) {
  if (list_empty(&f->f_list)) return;
  spin_lock(&files_lock);
  list_del_init(&f->f_list);
  spin_unlock(&files_lock);
}

int fs_may_remount_ro(super_block* sb) {
  spin_lock(&files_lock);
  for (list_head* l = sb->s_files.next; l != &sb->s_files; l = l->next) {
    file* f = list_entry(l, file, f_list);
    inode* i = f->f_dentry->d_inode;
    // A pending delete, or a regular file open for writing.
    if (i->i_nlink == 0 || (S_ISREG(i->i_mode) && (f->f_mode & FILE_MODE_WRITE))) {
      spin_unlock(&files_lock);
      return 0;
    }
  }
  spin_unlock(&files_lock);
  return 1;
}

int open_private_file(file* f, dentry* d, int flags) {
  memset(f, 0, sizeof *f);
  f->f_flags = (u32)flags;
  f->f_mode = (u16)((flags + 1) & 3);
  atomic_set(&f->f_count, 1);
  f->f_dentry = d;
  f->f_mapping = d->d_inode->i_mapping;
  f->f_uid = current->fsuid;
  f->f_gid = current->fsgid;
  f->f_op = d->d_inode->i_fop;
  INIT_LIST_HEAD(&f->f_list);
  if (f->f_op && f->f_op->open) return f->f_op->open(d->d_inode, f);
  return 0;
}
EXPORT_SYMBOL(open_private_file);

void close_private_file(file* f) {
  inode* i = f->f_dentry->d_inode;
  if (f->f_op && f->f_op->release) f->f_op->release(i, f);
}
EXPORT_SYMBOL(close_private_file);

}  // namespace tavro
