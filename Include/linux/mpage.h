// Multi-page I/O: reading and writing pages whose blocks lie contiguously on the device in
// bios spanning several pages, falling back to the per-buffer routines; and the general
// write-back loop over a mapping's dirty pages.
#pragma once
#include "linux/types.h"

namespace tavro {

struct address_space;
struct buffer_head;
struct inode;
struct list_head;
struct page;
struct writeback_control;

typedef int(get_block_t)(inode* inode, u32 iblock, buffer_head* bh_result, int create);

// Reads nr_pages new pages (linked through lru) into the mapping: 0.
int mpage_readpages(address_space* mapping, list_head* pages, unsigned nr_pages, get_block_t* get_block);
// Reads one locked page: 0.
int mpage_readpage(page* page, get_block_t* get_block);
// Writes the mapping's dirty-tagged pages within wbc's budget, from writeback_index (from 0
// for any mode but WB_SYNC_NONE): 0 or the first writepage error. Without get_block each
// page goes to the mapping's writepage.
int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t* get_block);

}  // namespace tavro
