// Sync, fsync and fdatasync: dirty pages, inodes and super blocks pushed towards their
// storage. The host layer syncs at OS/2's SHUTDOWN and at the end of initialisation with the
// sync flag; laptop mode syncs too.
#include "asm/errno.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/writeback.h"

namespace tavro {

u32 qv_do_sync_calls;

namespace {

void do_sync(unsigned long wait) {
  qv_do_sync_calls++;
  wakeup_bdflush(0);
  sync_inodes(0);
  sync_supers();
  sync_filesystems(0);
  sync_filesystems((int)wait);
  sync_inodes((int)wait);
  if (!wait) printk("Emergency Sync complete\n");
  if (laptop_mode) laptop_sync_completion();
}

long do_fsync(unsigned int fd, int datasync) {
  file* f = fget(fd);
  if (!f) return -EBADF;
  long ret = -EINVAL;
  if (f->f_op && f->f_op->fsync) {
    address_space* mapping = f->f_mapping;
    inode* host = mapping->host;
    down(&host->i_sem);
    // Writes of this task are synchronous for the length of the call only.
    current->flags |= PF_SYNCWRITE;
    ret = filemap_fdatawrite(mapping);
    long err = f->f_op->fsync(f, f->f_dentry, datasync);
    if (!ret) ret = err;
    err = filemap_fdatawait(mapping);
    if (!ret) ret = err;
    current->flags &= ~PF_SYNCWRITE;
    up(&host->i_sem);
  }
  fput(f);
  return ret;
}

}  // namespace

long sys_sync(void) {
  do_sync(1);
  return 0;
}

long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

int fsync_super(super_block* sb) {
  sync_inodes_sb(sb, 0);
  down(&sb->s_lock);
  if (sb->s_dirt && sb->s_op->write_super) sb->s_op->write_super(sb);
  up(&sb->s_lock);
  if (sb->s_op->sync_fs) sb->s_op->sync_fs(sb, 1);
  sync_blockdev(sb->s_bdev);
  sync_inodes_sb(sb, 1);
  return sync_blockdev(sb->s_bdev);
}

}  // namespace tavro
