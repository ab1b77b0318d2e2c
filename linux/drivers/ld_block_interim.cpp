// Stand-ins for the block layer's request queues, congestion waits and ioctls, until the block
// layer exists. No request queue exists: nothing is ever congested (a congestion wait sleeps its
// whole time-out), no disk gets a queue directory, every device has 512-byte hardware sectors
// and the default backing device, and every ioctl goes to the disk's driver.
#include "asm/errno.h"
#include "linux/blkdev.h"
#include "linux/fs.h"
#include "linux/drivers/ld_interim.h"
#include "linux/genhd.h"
#include "linux/module.h"
#include "linux/sched.h"

namespace tavro {

qv_block_interim_trace qv_block_interim;

long blk_congestion_wait(int rw, long timeout) {
  qv_block_interim.congestion_waits++;
  qv_block_interim.congestion_rw = rw;
  qv_block_interim.congestion_timeout = timeout;
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_timeout(timeout);
  return 0;
}
EXPORT_SYMBOL(blk_congestion_wait);

int blk_dev_init(void) { return 0; }
int blk_register_queue(gendisk*) { return -ENXIO; }
void blk_unregister_queue(gendisk*) {}
backing_dev_info* blk_get_backing_dev_info(block_device*) { return nullptr; }
int bdev_hardsect_size(block_device*) { return 512; }

int blkdev_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg) {
  gendisk* disk = inode->i_bdev->bd_disk;
  if (!disk || !disk->fops->ioctl) return -ENOTTY;
  return disk->fops->ioctl(inode, file, cmd, arg);
}

// Nothing reaches a device yet: there is no data of one to write.
int sync_blockdev(block_device*) { return 0; }
EXPORT_SYMBOL(sync_blockdev);

}  // namespace tavro
