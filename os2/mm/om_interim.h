// Services the memory layers call whose own code is not in the driver yet. Each keeps its
// real signature and the least it can honestly do; its final home takes the declaration over.
#pragma once
#include "linux/hardirq.h"
#include "linux/notifier.h"
#include "linux/sched.h"
#include "linux/smp.h"
#include "linux/types.h"

namespace tavro {

// Page-cache pages of all open block devices. No block device can be open before the block
// layer exists: 0.
unsigned long nr_blockdev_pages(void);

}  // namespace tavro
