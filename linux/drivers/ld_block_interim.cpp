// Stand-ins for the block layer's device state and congestion waits, until the block layer
// exists. No request queue exists, so nothing is ever congested: a congestion wait sleeps its
// whole time-out.
#include "asm/errno.h"
#include "asm/page.h"
#include "linux/blkdev.h"
#include "linux/err.h"
#include "linux/kernel.h"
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
super_block* blockdev_superblock;
// Nothing reaches a device yet: there is no data of one to write.
int sync_blockdev(block_device*) { return 0; }
EXPORT_SYMBOL(sync_blockdev);
void bd_forget(inode* inode) { inode->i_bdev = nullptr; }

namespace {
int no_device_open(inode*, file*) { return -ENXIO; }
}  // namespace

file_operations def_blk_fops = fops_with_open(no_device_open);
EXPORT_SYMBOL(def_blk_fops);

// Every path names the device a test set; nothing claims it.
block_device* open_bdev_excl(const char*, int, void*) {
  block_device* bdev = qv_block_interim.device;
  if (!bdev) return ERR_PTR<block_device>(-ENOTBLK);
  qv_block_interim.opens++;
  return bdev;
}
EXPORT_SYMBOL(open_bdev_excl);

void close_bdev_excl(block_device*) { qv_block_interim.closes++; }
EXPORT_SYMBOL(close_bdev_excl);

// No disk has a name yet: the device's numbers.
const char* bdevname(block_device* bdev, char* buf) {
  snprintf(buf, 32, "%u:%u", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  return buf;
}
EXPORT_SYMBOL(bdevname);

int set_blocksize(block_device* bdev, int size) {
  if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1))) return -EINVAL;
  bdev->bd_block_size = (u32)size;
  return 0;
}
EXPORT_SYMBOL(set_blocksize);

int sb_set_blocksize(super_block* sb, int size) {
  if (set_blocksize(sb->s_bdev, size)) return 0;
  u8 bits = 0;
  while ((1 << bits) < size) bits++;
  sb->s_blocksize = (u32)size;
  sb->s_blocksize_bits = bits;
  return size;
}
EXPORT_SYMBOL(sb_set_blocksize);

}  // namespace tavro
