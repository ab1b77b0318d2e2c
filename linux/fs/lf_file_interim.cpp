// Stand-ins for write denial, segment trimming, block-device inodes, the synchronous request
// wait, FIFO nodes and flock-style locks, until their layers exist. Each keeps its real
// signature and the least it can honestly do.
#include "asm/errno.h"
#include "linux/aio.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/uio.h"
#include "os2/qv_host_services.h"

namespace tavro {

int deny_write_access(file* f) {
  inode* i = f->f_dentry->d_inode;
  spin_lock(&i->i_lock);
  if (atomic_read(&i->i_writecount) > 0) {
    spin_unlock(&i->i_lock);
    return -ETXTBSY;
  }
  atomic_dec(&i->i_writecount);
  spin_unlock(&i->i_lock);
  return 0;
}

// No lock record can be made before the lock layer exists, so a lock found on the inode can
// only be another owner's.
int locks_mandatory_locked(inode* inode) { return inode->i_flock ? -EAGAIN : 0; }

unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to) {
  unsigned long seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = to - len;
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}
EXPORT_SYMBOL(iov_shorten);

block_device* I_BDEV(inode* inode) { return inode->i_bdev; }
EXPORT_SYMBOL(I_BDEV);

// Whoever completes the request drops its user count and wakes the waiting task.
ssize_t wait_on_sync_kiocb(kiocb* iocb) {
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!iocb->ki_users) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return (ssize_t)iocb->ki_user_data;
}
EXPORT_SYMBOL(wait_on_sync_kiocb);

// No pipe can be made yet: a FIFO node cannot be opened.
namespace {
int no_fifo_open(inode*, file*) { return -ENXIO; }
}  // namespace

file_operations def_fifo_fops = fops_with_open(no_fifo_open);

// No flock-style lock can be taken yet.
void locks_remove_flock(file*) {}

loff_t generic_file_llseek(file* file, loff_t offset, int origin) {
  inode* inode = file->f_mapping->host;
  down(&inode->i_sem);
  if (origin == 2)
    offset += inode->i_size;
  else if (origin == 1)
    offset += file->f_pos;
  loff_t retval = -EINVAL;
  if (offset >= 0 && offset <= inode->i_sb->s_maxbytes) {
    if (offset != file->f_pos) {
      file->f_pos = offset;
      file->f_version = 0;
    }
    retval = offset;
  }
  up(&inode->i_sem);
  return retval;
}
EXPORT_SYMBOL(generic_file_llseek);

// No directory is watched yet: the events are only noted.
qv_dnotify_interim_trace qv_dnotify_interim;

void dnotify_parent(dentry* dentry, unsigned long event) {
  qv_dnotify_interim.calls++;
  qv_dnotify_interim.last_dentry = dentry;
  qv_dnotify_interim.last_event = event;
}
EXPORT_SYMBOL(dnotify_parent);

}  // namespace tavro
