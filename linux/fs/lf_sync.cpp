// Sync, fsync and fdatasync: dirty pages, inodes, super blocks and block devices pushed
// towards their storage, freezing a device's instance, and the obsolete bdflush. The host
// layer syncs at OS/2's SHUTDOWN and at the end of initialisation with the sync flag; laptop
// mode syncs too.
#include "asm/errno.h"
#include "linux/capability.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/sched.h"
#include "linux/syscalls.h"
#include "linux/wait.h"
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

namespace {

// The first steps of writing an instance out: its inodes started, a dirty super block written,
// the file system's own sync waited for.
void start_super_sync(super_block* sb) {
  sync_inodes_sb(sb, 0);
  down(&sb->s_lock);
  if (sb->s_dirt && sb->s_op->write_super) sb->s_op->write_super(sb);
  up(&sb->s_lock);
  if (sb->s_op->sync_fs) sb->s_op->sync_fs(sb, 1);
}

}  // namespace

int fsync_super(super_block* sb) {
  start_super_sync(sb);
  sync_blockdev(sb->s_bdev);
  sync_inodes_sb(sb, 1);
  return sync_blockdev(sb->s_bdev);
}

int sync_blockdev(block_device* bdev) {
  if (!bdev) return 0;
  address_space* mapping = bdev->bd_inode->i_mapping;
  int ret = filemap_fdatawrite(mapping);
  int err = filemap_fdatawait(mapping);
  return ret ? ret : err;
}
EXPORT_SYMBOL(sync_blockdev);

int fsync_bdev(block_device* bdev) {
  super_block* sb = get_super(bdev);
  if (!sb) return sync_blockdev(bdev);
  int res = fsync_super(sb);
  drop_super(sb);
  return res;
}
EXPORT_SYMBOL(fsync_bdev);

int file_fsync(file*, dentry* dentry, int) {
  inode* inode = dentry->d_inode;
  super_block* sb = inode->i_sb;
  write_inode_now(inode, 0);
  down(&sb->s_lock);
  if (sb->s_op && sb->s_op->write_super) sb->s_op->write_super(sb);
  up(&sb->s_lock);
  return sync_blockdev(sb->s_bdev);
}
EXPORT_SYMBOL(file_fsync);

namespace {

// The frozen states of s_frozen.
constexpr s32 kUnfrozen = 0;
constexpr s32 kFreezeWrite = 1;
constexpr s32 kFreezeTrans = 2;

}  // namespace

super_block* freeze_bdev(block_device* bdev) {
  down(&bdev->bd_mount_sem);
  super_block* sb = get_super(bdev);
  if (sb && !(sb->s_flags & MS_RDONLY)) {
    sb->s_frozen = kFreezeWrite;
    start_super_sync(sb);
    sync_blockdev(sb->s_bdev);
    sync_inodes_sb(sb, 1);
    sb->s_frozen = kFreezeTrans;
    sync_blockdev(sb->s_bdev);
    if (sb->s_op->write_super_lockfs) sb->s_op->write_super_lockfs(sb);
  }
  sync_blockdev(bdev);
  return sb;
}
EXPORT_SYMBOL(freeze_bdev);

void thaw_bdev(block_device* bdev, super_block* sb) {
  if (sb) {
    if (sb->s_bdev != bdev) QV_BUG("lf_sync", __LINE__);
    if (sb->s_op->unlockfs) sb->s_op->unlockfs(sb);
    sb->s_frozen = kUnfrozen;
    wake_up(&sb->s_wait_unfrozen);
    drop_super(sb);
  }
  up(&bdev->bd_mount_sem);
}
EXPORT_SYMBOL(thaw_bdev);

namespace {

// Messages of the obsolete bdflush in the system's life.
int bdflush_msg_count;

}  // namespace

void emergency_sync(void) { pdflush_operation(do_sync, 0); }

long sys_bdflush(int func, long) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (bdflush_msg_count < 5) {
    bdflush_msg_count++;
    printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
    printk(KERN_INFO "Fix your initscripts?\n");
  }
  if (func == 1) {
    // An OS/2 program's thread goes on: its task ends as the door's exit ends it.
    if (QV_exit_door_caller(0)) return 0;
    do_exit(0);
  }
  return 0;
}

}  // namespace tavro
