// Stand-in for multi-page I/O, until the block layer's bios carry it: the write-back loop over
// a mapping's dirty pages hands every page to the mapping's writepage; a get_block routine (the
// bio path) is not used.
#include "asm/errno.h"
#include "linux/backing-dev.h"
#include "linux/buffer_head.h"
#include "linux/fs.h"
#include "linux/fs/lf_interim.h"
#include "linux/mpage.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/pagevec.h"
#include "linux/sched.h"
#include "linux/writeback.h"

namespace tavro {

namespace {

// What the page's write gave: whether the pass ends.
bool write_page(address_space* mapping, page* p, writeback_control* wbc, int* ret) {
  int err = mapping->a_ops->writepage(p, wbc);
  if (err) {
    set_bit(err == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
    *ret = err;
    return true;
  }
  if (--wbc->nr_to_write <= 0) return true;
  if (wbc->nonblocking && bdi_write_congested(mapping->backing_dev_info)) {
    wbc->encountered_congestion = 1;
    return true;
  }
  return false;
}

}  // namespace

int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t*) {
  backing_dev_info* bdi = mapping->backing_dev_info;
  if (wbc->nonblocking && bdi_write_congested(bdi)) {
    wbc->encountered_congestion = 1;
    return 0;
  }
  int ret = 0;
  bool done = false;
  // A pass from writeback_index that reaches the end of the file with budget left goes on
  // from the start up to where it began: a writer throttled near the end of its file must get
  // its chunk written, or it sleeps out a congestion wait that nothing ends early.
  u32 start = wbc->sync_mode != WB_SYNC_NONE ? 0 : mapping->writeback_index;
  u32 index = start, end = ~0u;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  for (;;) {
    while (!done && pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, PAGEVEC_SIZE)) {
      for (u32 i = 0; i < pagevec_count(&pvec); i++) {
        page* p = pvec.pages[i];
        if (p->index >= end) {
          done = true;
          index = end;
          break;
        }
        lock_page(p);
        if (wbc->sync_mode != WB_SYNC_NONE) wait_on_page_writeback(p);
        if (p->mapping == mapping && !PageWriteback(p) && clear_page_dirty_for_io(p)) {
          if (write_page(mapping, p, wbc, &ret)) {
            // The rest of the vector stays dirty for the next pass, which starts behind p.
            done = true;
            index = p->index + 1;
            break;
          }
        } else {
          unlock_page(p);
        }
      }
      __pagevec_release(&pvec);
      cond_resched();
    }
    if (done || start == 0 || end != ~0u) break;
    end = start;
    index = 0;
  }
  mapping->writeback_index = index;
  return ret;
}
EXPORT_SYMBOL(mpage_writepages);

}  // namespace tavro
