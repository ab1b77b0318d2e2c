// "tbfs", the test file system of block-mapped files (layout in tbfs_layout.h): its files
// move through the block page-I/O routines only (readpage, writepage, readpages, writepages,
// bmap, direct I/O with locking, truncation). Mount options: "nobh" (page I/O without buffer
// heads), "cont" (writes past the end fill the gap through cont_prepare_write). Switches make
// its block mapping fail on demand. Driver code: mount and use it from a task.
#pragma once
#include "linux/buffer_head.h"
#include "linux/fs.h"

namespace tbfs {

// The block mapping's failures, set by a test before the call they aim at.
struct Switches {
  long eio_block;     // file block whose mapping answers -EIO once, -1 none
  long enospc_after;  // allocations granted before each further one answers -ENOSPC, -1 no limit
  long allocations;   // granted since the last reset
};
extern Switches switches;
void reset_switches();

extern tavro::file_system_type type;  // "tbfs", over a block device

// The block mapping its page I/O uses, for tests that call the page routines themselves.
int get_block(tavro::inode* inode, tavro::u32 iblock, tavro::buffer_head* bh_result, int create);

}  // namespace tbfs
