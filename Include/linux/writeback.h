// Dirty-page write-back: what a writer is asked to do, and the dirty and write-back states of
// cached pages with their radix-tree tags.
#pragma once
#include "linux/types.h"

namespace tavro {

struct address_space;
struct backing_dev_info;
struct page;

enum writeback_sync_modes : u32 {
  WB_SYNC_NONE = 0,  // do not wait for anything
  WB_SYNC_ALL = 1,   // wait for every page, those already under write-back too
};

// What one write-back pass is asked to do; the writer lowers nr_to_write as it goes.
struct writeback_control {
  backing_dev_info* bdi;      // only this device's inodes; null: all
  u32 sync_mode;              // writeback_sync_modes
  unsigned long* older_than_this;  // only inodes dirtied before this jiffies value
  s32 nr_to_write;            // page budget
  s32 pages_skipped;
  s32 nonblocking;            // do not wait on a congested queue
  s32 encountered_congestion;
  s32 for_kupdate;
  s32 for_reclaim;
} __packed;
static_assert(sizeof(writeback_control) == 36);

// Asks the write-back threads to write nr_pages pages (0: all that are dirty); -1 when no
// write-back thread could take the work.
int wakeup_bdflush(long nr_pages);

// The mapping's writepages, else the generic loop; 0 with nothing to do.
int do_writepages(address_space* mapping, writeback_control* wbc);

// Bit and tag changes under the mapping's tree_lock (tag 0 dirty, tag 1 under write-back).
// Each answers the old value of its bit.
int test_set_page_writeback(page* page);
int test_clear_page_writeback(page* page);
int test_clear_page_dirty(page* page);

}  // namespace tavro
