// Truncation takes pages out of a mapping's cache: every page from an offset on when a file
// shrinks or its inode goes (waiting for pages others hold), and the clean idle pages when
// caches are pruned. Pages are locked one at a time; the passes that must not wait only try
// the lock and leave busy pages for later.
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mm.h"
#include "linux/pagemap.h"
#include "linux/pagevec.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/writeback.h"

namespace tavro {

namespace {

constexpr const char* kModule = "lm_truncate";

// Zeroes [offset, offset + size) of the page's memory.
void zero_page_range(page* p, u32 offset, u32 size) {
  if (offset > PAGE_CACHE_SIZE || size > PAGE_CACHE_SIZE - offset) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  memset(static_cast<u8*>(page_address(p)) + offset, 0, size);
}

// Takes a page the caller has locked out of the mapping, dropping the cache's reference;
// nothing happens to a page that left the mapping meanwhile.
void truncate_complete_page(address_space* mapping, page* p) {
  if (p->mapping != mapping) return;
  if (PagePrivate(p)) do_invalidatepage(p, 0);
  test_clear_page_dirty(p);
  ClearPageUptodate(p);
  ClearPageMappedToDisk(p);
  remove_from_page_cache(p);
  page_cache_release(p);
}

// The same for a clean page of a pruned cache, whose buffers must let go first: 1 when the
// page went.
int invalidate_complete_page(address_space* mapping, page* p) {
  if (p->mapping != mapping) return 0;
  if (PagePrivate(p) && !try_to_release_page(p, 0)) return 0;
  spin_lock_irq(&mapping->tree_lock);
  if (PageDirty(p)) {
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
  }
  __remove_from_page_cache(p);
  spin_unlock_irq(&mapping->tree_lock);
  ClearPageUptodate(p);
  page_cache_release(p);
  return 1;
}

// The index behind a page of a batch, never backwards: a page's index may have changed since
// the look-up.
u32 next_after(u32 next, const page* p) { return max_t(next, p->index) + 1; }

}  // namespace

int do_invalidatepage(page* page, unsigned long offset) {
  int (*invalidatepage)(struct page*, unsigned long) = page->mapping->a_ops->invalidatepage;
  if (!invalidatepage) invalidatepage = block_invalidatepage;
  return invalidatepage(page, offset);
}

void truncate_inode_pages(address_space* mapping, loff_t lstart) {
  const u64 first = ((u64)lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
  const u32 partial = (u32)lstart & (PAGE_CACHE_SIZE - 1);
  if (mapping->nrpages == 0) return;
  // Beyond the largest index (or a negative offset): no page lies there.
  if (lstart < 0 || first > 0xFFFFFFFFu) return;
  const u32 start = (u32)first;

  pagevec pvec;
  pagevec_init(&pvec, 0);

  // Pass 1 waits for nothing: pages locked or under write-back elsewhere stay for pass 2.
  u32 next = start;
  while (pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* p = pvec.pages[i];
      next = next_after(next, p);
      if (TestSetPageLocked(p)) continue;
      if (!PageWriteback(p)) truncate_complete_page(mapping, p);
      unlock_page(p);
    }
    pagevec_release(&pvec);
    cond_resched();
  }

  // The page the offset falls in keeps its head; its tail beyond the offset is zeroed.
  if (partial) {
    if (page* p = find_lock_page(mapping, start - 1)) {
      wait_on_page_writeback(p);
      zero_page_range(p, partial, PAGE_CACHE_SIZE - partial);
      if (PagePrivate(p)) do_invalidatepage(p, partial);
      unlock_page(p);
      page_cache_release(p);
    }
  }

  // Pass 2 waits for each page, and ends only when a look-up from start finds nothing.
  next = start;
  for (;;) {
    cond_resched();
    if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
      if (next == start) break;
      next = start;
      continue;
    }
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* p = pvec.pages[i];
      lock_page(p);
      wait_on_page_writeback(p);
      next = next_after(next, p);
      truncate_complete_page(mapping, p);
      unlock_page(p);
    }
    pagevec_release(&pvec);
  }
}
EXPORT_SYMBOL(truncate_inode_pages);

unsigned long invalidate_mapping_pages(address_space* mapping, u32 start, u32 end) {
  pagevec pvec;
  pagevec_init(&pvec, 0);
  unsigned long removed = 0;
  u32 next = start;
  while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* p = pvec.pages[i];
      if (TestSetPageLocked(p)) {
        next++;
        continue;
      }
      next = next_after(next, p);
      if (!PageDirty(p) && !PageWriteback(p) && !page_mapped(p))
        removed += invalidate_complete_page(mapping, p);
      unlock_page(p);
      if (next > end) break;
    }
    pagevec_release(&pvec);
    cond_resched();
  }
  return removed;
}

unsigned long invalidate_inode_pages(address_space* mapping) {
  return invalidate_mapping_pages(mapping, 0, 0xFFFFFFFFu);
}
EXPORT_SYMBOL(invalidate_inode_pages);

void invalidate_inode_pages2(address_space* mapping) {
  pagevec pvec;
  pagevec_init(&pvec, 0);
  u32 next = 0;
  while (pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
    for (u32 i = 0; i < pagevec_count(&pvec); i++) {
      page* p = pvec.pages[i];
      lock_page(p);
      if (p->mapping == mapping) {
        wait_on_page_writeback(p);
        next = p->index + 1;
        // A page some process maps stays; it only loses its dirty state.
        if (page_mapped(p))
          test_clear_page_dirty(p);
        else
          invalidate_complete_page(mapping, p);
      }
      unlock_page(p);
    }
    pagevec_release(&pvec);
    cond_resched();
  }
}
EXPORT_SYMBOL(invalidate_inode_pages2);

}  // namespace tavro
