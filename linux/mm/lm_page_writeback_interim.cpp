// Stand-ins for dirty-page write-back until it exists: the page bits and radix-tree tags change
// as write-back will change them, under tree_lock, but nothing is counted and no thread runs.
#include "asm/bitops.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/mm/lm_interim.h"
#include "linux/module.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/spinlock.h"
#include "linux/writeback.h"

namespace tavro {

qv_mm_interim_trace qv_mm_interim;

// The mapping's own routine when it has one; otherwise only the page's mark.
int set_page_dirty(page* page) {
  address_space* mapping = page->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->set_page_dirty)
    return mapping->a_ops->set_page_dirty(page);
  return !test_and_set_bit(PG_dirty, page);
}
EXPORT_SYMBOL(set_page_dirty);

// As set_page_dirty, with the page locked meanwhile.
int set_page_dirty_lock(page* page) {
  lock_page(page);
  int ret = set_page_dirty(page);
  unlock_page(page);
  return ret;
}
EXPORT_SYMBOL(set_page_dirty_lock);

// No write-back thread runs yet.
int wakeup_bdflush(long) {
  qv_mm_interim.wakeup_bdflush++;
  return -1;
}

// No generic write-back loop yet: only a mapping's own writepages writes.
int do_writepages(address_space* mapping, writeback_control* wbc) {
  if (mapping->a_ops && mapping->a_ops->writepages) return mapping->a_ops->writepages(mapping, wbc);
  return 0;
}

int test_set_page_writeback(page* page) {
  address_space* mapping = page->mapping;
  if (!mapping) return TestSetPageWriteback(page);
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int was = TestSetPageWriteback(page);
  if (!was) radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_WRITEBACK);
  if (!PageDirty(page)) radix_tree_tag_clear(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return was;
}
EXPORT_SYMBOL(test_set_page_writeback);

namespace {

// Clears the page's bit, and its tag in the mapping when the bit was set: the old bit.
int test_clear_tagged(page* page, int bit, int tag) {
  address_space* mapping = page->mapping;
  if (!mapping) return test_and_clear_bit(bit, page);
  u32 flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  int was = test_and_clear_bit(bit, page);
  if (was) radix_tree_tag_clear(&mapping->page_tree, page->index, tag);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  return was;
}

}  // namespace

int test_clear_page_writeback(page* page) {
  return test_clear_tagged(page, PG_writeback, PAGECACHE_TAG_WRITEBACK);
}

int test_clear_page_dirty(page* page) { return test_clear_tagged(page, PG_dirty, PAGECACHE_TAG_DIRTY); }
EXPORT_SYMBOL(test_clear_page_dirty);

}  // namespace tavro
