// Read-ahead: each open file keeps a current window and an ahead window over its pages,
// measures how sequential its reads are, and grows, shrinks or switches off reading ahead.
// Pages are allocated cold, read through the mapping's readpages or readpage, and reach the
// LRU lists 16 at a time. Read errors are the reader's to find: a page that is not up to date
// is read again when someone wants it.
//
// The state belongs to one open file and is changed only by its readers, without a lock.
#include "linux/backing-dev.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/pagevec.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "asm/errno.h"

namespace tavro {

backing_dev_info default_backing_dev_info = {
    32,  // 128 KB
    0,
    0,
    nullptr,
    nullptr,
    default_unplug_io_fn,
    nullptr,
};
EXPORT_SYMBOL(default_backing_dev_info);

namespace {

constexpr const char* kModule = "lm_readahead";
// Forced read-ahead goes in chunks of 2 MB.
constexpr u32 kForcedChunk = (2 * 1024 * 1024) / PAGE_CACHE_SIZE;
// The smallest window a miss shrinks to.
constexpr u32 kMinReadahead = 4;
// next_size of a file whose read-ahead is off.
constexpr u32 kOff = 0xFFFFFFFFu;

page* list_to_page(list_head* head) { return list_entry(head->prev, page, lru); }

// Inserts and reads the listed pages, through readpages when the mapping has it.
int read_pages(address_space* mapping, file* filp, list_head* pages, u32 nr_pages) {
  if (mapping->a_ops->readpages) return mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
  pagevec lru_pvec;
  pagevec_init(&lru_pvec, 0);
  for (u32 i = 0; i < nr_pages; i++) {
    page* p = list_to_page(pages);
    list_del(&p->lru);
    if (add_to_page_cache(p, mapping, p->index, GFP_KERNEL)) {
      page_cache_release(p);  // another put one there meanwhile
      continue;
    }
    mapping->a_ops->readpage(filp, p);
    if (!pagevec_add(&lru_pvec, p)) __pagevec_lru_add(&lru_pvec);
  }
  pagevec_lru_add(&lru_pvec);
  return 0;
}

// Allocates the pages of [offset, offset + nr_to_read) that are not cached, up to the last
// page of the file, and starts their reads: how many were allocated.
int read_range(address_space* mapping, file* filp, u32 offset, u32 nr_to_read) {
  const loff_t isize = i_size_read(mapping->host);
  if (isize <= 0) return 0;
  const u64 end_index = (u64)(isize - 1) >> PAGE_CACHE_SHIFT;
  LIST_HEAD(page_pool);
  int allocated = 0;
  spin_lock_irq(&mapping->tree_lock);
  for (u32 i = 0; i < nr_to_read; i++) {
    const u64 index = (u64)offset + i;
    if (index > end_index || index > 0xFFFFFFFFu) break;
    if (radix_tree_lookup(&mapping->page_tree, (u32)index)) continue;
    spin_unlock_irq(&mapping->tree_lock);
    page* p = page_cache_alloc_cold(mapping);
    spin_lock_irq(&mapping->tree_lock);
    if (!p) break;
    p->index = (u32)index;
    list_add(&p->lru, &page_pool);
    allocated++;
  }
  spin_unlock_irq(&mapping->tree_lock);
  if (allocated) read_pages(mapping, filp, &page_pool, (u32)allocated);
  // readpages must take every page it was given.
  if (!list_empty(&page_pool)) QV_BUG(kModule, __LINE__);
  return allocated;
}

// A window read that started nothing: every page was cached. Shrink the next window, or
// switch read-ahead off when it cannot shrink.
void check_ra_success(file_ra_state* ra, int actual, u32 orig_next_size) {
  if (actual != 0) return;
  if (orig_next_size > 1) {
    ra->next_size = orig_next_size - 1;
    if (ra->ahead_size) ra->ahead_size = ra->next_size;
  } else {
    ra->next_size = kOff;
    ra->size = 0;
  }
}

}  // namespace

void default_unplug_io_fn(backing_dev_info*) {}
EXPORT_SYMBOL(default_unplug_io_fn);

void file_ra_state_init(file_ra_state* ra, address_space* mapping) {
  memset(ra, 0, sizeof *ra);
  ra->ra_pages = mapping->backing_dev_info->ra_pages;
  ra->average = ra->ra_pages / 2;
}
EXPORT_SYMBOL(file_ra_state_init);

int read_cache_pages(address_space* mapping, list_head* pages,
                     int (*filler)(void* data, page* page), void* data) {
  pagevec lru_pvec;
  pagevec_init(&lru_pvec, 0);
  int ret = 0;
  while (!list_empty(pages)) {
    page* p = list_to_page(pages);
    list_del(&p->lru);
    if (add_to_page_cache(p, mapping, p->index, GFP_KERNEL)) {
      page_cache_release(p);
      continue;
    }
    ret = filler(data, p);
    if (!pagevec_add(&lru_pvec, p)) __pagevec_lru_add(&lru_pvec);
    if (ret) {
      while (!list_empty(pages)) {
        page* victim = list_to_page(pages);
        list_del(&victim->lru);
        page_cache_release(victim);
      }
      break;
    }
  }
  pagevec_lru_add(&lru_pvec);
  return ret;
}
EXPORT_SYMBOL(read_cache_pages);

int do_page_cache_readahead(address_space* mapping, file* filp, u32 offset, u32 nr_to_read) {
  if (bdi_read_congested(mapping->backing_dev_info)) return 0;
  return read_range(mapping, filp, offset, nr_to_read);
}

int force_page_cache_readahead(address_space* mapping, file* filp, u32 offset, u32 nr_to_read) {
  if (!mapping->a_ops->readpage && !mapping->a_ops->readpages) return -EINVAL;
  int ret = 0;
  while (nr_to_read) {
    u32 chunk = min_t(kForcedChunk, nr_to_read);
    ret += read_range(mapping, filp, offset, chunk);
    offset += chunk;
    nr_to_read -= chunk;
  }
  return ret;
}

unsigned long max_sane_readahead(unsigned long nr) {
  unsigned long active, inactive, free;
  get_zone_counts(&active, &inactive, &free);
  return min_t(nr, (inactive + free) / 2);
}

void page_cache_readahead(address_space* mapping, file_ra_state* ra, file* filp, u32 offset) {
  const u32 max = ra->ra_pages;

  // A read within the page reported last, read-ahead off, or no window allowed.
  if (offset == ra->prev_page && ra->next_size != 0) return;
  if (ra->next_size == kOff) return;
  if (max == 0) return;

  const u32 orig_next_size = ra->next_size;
  bool first_access = false;
  u32 preoffset = ra->prev_page;

  if (ra->next_size == 0) {
    ra->next_size = max / 2;
    ra->prev_page = offset;
    ra->serial_cnt++;
    first_access = true;
  } else {
    // How sequential the reads are.
    if (offset == ra->prev_page + 1) {
      if (ra->serial_cnt <= max * 2) ra->serial_cnt++;
    } else {
      ra->average = (ra->serial_cnt + ra->average) / 2;
      ra->serial_cnt = 1;
    }
    ra->prev_page = offset;

    // A read at the window's end still counts as a hit.
    if (offset < ra->start || offset > ra->start + ra->size)
      ra->next_size -= 2;
    else
      ra->next_size += 2;
    if ((s32)ra->next_size > (s32)max) ra->next_size = max;
    if ((s32)ra->next_size <= 0) {
      ra->next_size = kOff;
      ra->size = 0;
      return;
    }

    if (offset >= ra->start && offset < ra->start + ra->size) {
      // Inside the current window: open the ahead window at its last page, or at once when
      // the runs are long.
      if (ra->ahead_start) return;
      u32 average = ra->average;
      if (ra->serial_cnt > average) average = (ra->average + ra->serial_cnt) / 2;
      if (average < max && offset != ra->start + ra->size - 1) return;
      ra->ahead_start = ra->start + ra->size;
      ra->ahead_size = ra->next_size;
      int actual = do_page_cache_readahead(mapping, filp, ra->ahead_start, ra->ahead_size);
      check_ra_success(ra, actual, orig_next_size);
      return;
    }

    if (ra->ahead_start && offset == ra->ahead_start) {
      // The reader reached the ahead window: it becomes the current one.
      ra->start = ra->ahead_start;
      ra->size = ra->ahead_size;
      ra->prev_page = ra->start;
      ra->ahead_start = 0;
      ra->ahead_size = 0;
      return;
    }

    // A new window; after a run inside the old one it is as long as that run.
    if (preoffset >= ra->start && preoffset < ra->start + ra->size)
      ra->next_size = preoffset - ra->start + 2;
  }

  ra->start = offset;
  ra->size = ra->next_size;
  ra->ahead_start = 0;
  ra->ahead_size = 0;
  int actual = do_page_cache_readahead(mapping, filp, offset, ra->size);
  if (!first_access) check_ra_success(ra, actual, orig_next_size);
}

void handle_ra_miss(address_space*, file_ra_state* ra, u32 offset) {
  if (ra->next_size == kOff) {
    // Off: count sequential misses; ra_pages of them switch read-ahead on again.
    const u32 max = ra->ra_pages;
    if (offset == ra->prev_page + 1) {
      if (++ra->size >= max) {
        ra->start = offset - max;
        ra->next_size = max;
        ra->size = max;
        ra->ahead_start = 0;
        ra->ahead_size = 0;
      }
    } else if (ra->size) {
      ra->size--;
    }
    ra->prev_page = offset;
  } else {
    ra->next_size -= 3;
    if (ra->next_size < kMinReadahead) ra->next_size = kMinReadahead;
  }
}

}  // namespace tavro
