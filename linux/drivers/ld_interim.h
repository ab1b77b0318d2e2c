// Stand-ins for the block layer's services the memory layer calls, until they exist. Their
// calls are noted here for tests.
#pragma once
#include "linux/types.h"

namespace tavro {

struct qv_block_interim_trace {
  u32 congestion_waits;   // calls of blk_congestion_wait, and the last one's arguments
  int congestion_rw;
  long congestion_timeout;
};
extern qv_block_interim_trace qv_block_interim;

}  // namespace tavro
