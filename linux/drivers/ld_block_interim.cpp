// Stand-ins for the block layer's device state and congestion waits, until the block layer
// exists. No request queue exists, so nothing is ever congested: a congestion wait sleeps its
// whole time-out.
#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/drivers/ld_interim.h"
#include "linux/module.h"
#include "linux/sched.h"

namespace tavro {

qv_block_interim_trace qv_block_interim;

int bdev_read_only(block_device* bdev) { return bdev ? qv_block_interim.read_only : 0; }
EXPORT_SYMBOL(bdev_read_only);

long blk_congestion_wait(int rw, long timeout) {
  qv_block_interim.congestion_waits++;
  qv_block_interim.congestion_rw = rw;
  qv_block_interim.congestion_timeout = timeout;
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(timeout);
  return 0;
}
EXPORT_SYMBOL(blk_congestion_wait);

// No bdev file system yet: the device records are the tests', and a block special file
// cannot be opened.
void bdev_cache_init(void) {}
void bd_forget(inode* inode) { inode->i_bdev = nullptr; }

namespace {
int no_device_open(inode*, file*) { return -ENXIO; }
}  // namespace

file_operations def_blk_fops = fops_with_open(no_device_open);
EXPORT_SYMBOL(def_blk_fops);

}  // namespace tavro
