// The block layer's services the memory layer calls.
#pragma once
#include "linux/types.h"

namespace tavro {

struct backing_dev_info;
struct block_device;
struct file;
struct gendisk;
struct inode;

// Non-zero when the device (or the disk of a partition) is read-only; 0 for null.
int bdev_read_only(block_device* bdev);
// Sleeps uninterruptibly until a queue of that direction (READ, WRITE) leaves congestion, at
// most timeout ticks: the ticks left.
long blk_congestion_wait(int rw, long timeout);

// Start-up of the request queues: 0.
int blk_dev_init(void);
// The disk's queue directory in sysfs: 0, or -ENXIO for a disk without a queue.
int blk_register_queue(gendisk* disk);
void blk_unregister_queue(gendisk* disk);
// The backing device of the device's queue; null without a queue.
backing_dev_info* blk_get_backing_dev_info(block_device* bdev);
// The bytes of the device's hardware sector: 512 without a queue.
int bdev_hardsect_size(block_device* bdev);
// The block-device ioctls of an open device's inode: the answer, -ENOTTY for a code nobody serves.
int blkdev_ioctl(inode* inode, file* file, unsigned int cmd, unsigned long arg);

}  // namespace tavro
