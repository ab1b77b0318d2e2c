// The block layer's services the memory layer calls.
#pragma once
#include "linux/types.h"

namespace tavro {

struct block_device;

// Non-zero when the device (or the disk of a partition) is read-only; 0 for null.
int bdev_read_only(block_device* bdev);
// Sleeps uninterruptibly until a queue of that direction (READ, WRITE) leaves congestion, at
// most timeout ticks: the ticks left.
long blk_congestion_wait(int rw, long timeout);

}  // namespace tavro
