// lf_fifo: the open of FIFO special files. The first open attaches a pipe buffer to the inode;
// each end then takes the table of its access mode, and a blocking one-way open waits until
// the other side has been opened at least once since.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/fs.h"
#include "linux/pipe_fs_i.h"
#include "linux/sched.h"

// Wait queues and user records are reached through the addresses of their packed fields.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

namespace tavro {

namespace {

// Until the counter moves (a partner came, even one that went again) or a signal arrives.
void wait_for_partner(inode* inode, const u32* counter) {
  u32 cur = *counter;
  while (cur == *counter) {
    pipe_wait(inode);
    if (signal_pending(current)) break;
  }
}

void wake_up_partner(inode* inode) { wake_up_interruptible(&inode->i_pipe->wait); }

int fifo_open(inode* inode, file* filp) {
  if (down_interruptible(&inode->i_sem)) return -ERESTARTSYS;
  if (!inode->i_pipe && !pipe_new(inode)) {
    up(&inode->i_sem);
    return -ENOMEM;
  }
  pipe_inode_info* info = inode->i_pipe;
  int ret = 0;
  filp->f_version = 0;
  switch (filp->f_mode) {
    case FILE_MODE_READ:
      filp->f_op = &read_fifo_fops;
      info->r_counter++;
      if (info->readers++ == 0) wake_up_partner(inode);
      if (!info->writers) {
        if (filp->f_flags & FILE_FL_NONBLOCK) {
          // No hang-up to report until a writer has come and gone.
          filp->f_version = info->w_counter;
        } else {
          wait_for_partner(inode, &info->w_counter);
          if (signal_pending(current)) {
            if (!--info->readers) wake_up_interruptible(&info->wait);
            ret = -ERESTARTSYS;
          }
        }
      }
      break;
    case FILE_MODE_WRITE:
      if ((filp->f_flags & FILE_FL_NONBLOCK) && !info->readers) {
        ret = -ENXIO;
        break;
      }
      filp->f_op = &write_fifo_fops;
      info->w_counter++;
      if (!info->writers++) wake_up_partner(inode);
      if (!info->readers) {
        wait_for_partner(inode, &info->r_counter);
        if (signal_pending(current)) {
          if (!--info->writers) wake_up_interruptible(&info->wait);
          ret = -ERESTARTSYS;
        }
      }
      break;
    case FILE_MODE_READ | FILE_MODE_WRITE:
      // Both ends at once: never waits.
      filp->f_op = &rdwr_fifo_fops;
      info->readers++;
      info->writers++;
      info->r_counter++;
      info->w_counter++;
      if (info->readers == 1 || info->writers == 1) wake_up_partner(inode);
      break;
    default:
      ret = -EINVAL;
  }
  // A failed open of the only end leaves no buffer behind.
  if (ret && !info->readers && !info->writers) free_pipe_info(inode);
  up(&inode->i_sem);
  return ret;
}

}  // namespace

file_operations def_fifo_fops = fops_with_open(fifo_open);

}  // namespace tavro
