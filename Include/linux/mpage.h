// Multi-page I/O: the general write-back loop over a mapping's dirty pages.
#pragma once
#include "linux/types.h"

namespace tavro {

struct address_space;
struct buffer_head;
struct inode;
struct writeback_control;

typedef int(get_block_t)(inode* inode, u32 iblock, buffer_head* bh_result, int create);

// Writes the mapping's dirty-tagged pages within wbc's budget, from writeback_index (from 0
// for any mode but WB_SYNC_NONE): 0 or the first writepage error.
int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block);

}  // namespace tavro
