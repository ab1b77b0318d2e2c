// Stand-ins for the block layer's services the memory layer calls, until they exist. Their
// calls are noted here for tests.
#pragma once
#include "linux/types.h"

namespace tavro {

struct block_device;
struct qv_block_interim_trace {
  int read_only;          // what bdev_read_only answers for a device
  block_device* device;   // what open_bdev_excl gives for any path; null: -ENOTBLK
  u32 opens, closes;      // open_bdev_excl calls that gave the device, close_bdev_excl calls
  u32 congestion_waits;   // calls of blk_congestion_wait, and the last one's arguments
  int congestion_rw;
  long congestion_timeout;
};
extern qv_block_interim_trace qv_block_interim;

}  // namespace tavro
